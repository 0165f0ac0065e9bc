#pragma once
// The supervisor's definition records and the parameter and result records of its methods.
//
// Definition records declare their fields in alphabetical order, which is the order they are
// written in. Members named like C++ keywords carry a trailing underscore (`class_`,
// `requires_`); the record writer drops it from the member name.

#include <velk/openrpc/record.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::proc {

// Definition records: only ever written, never read back.

struct ActionDep {
    std::string action;
    std::optional<std::string> dep_type;
};
VELK_RECORD(ActionDep, action, dep_type)

struct HealthCheckPolicy {
    std::optional<std::int64_t> interval_ms;
    std::optional<std::int64_t> retries;
    std::optional<std::int64_t> start_period_ms;
    std::optional<std::int64_t> timeout_ms;
};
VELK_RECORD(HealthCheckPolicy, interval_ms, retries, start_period_ms, timeout_ms)

struct HealthCheck {
    // All fields are optional, so the type itself does not say which kind of check is meant or
    // which fields go together.
    std::optional<std::string> action;
    std::optional<HealthCheckPolicy> health_check_policy;
    std::optional<std::string> http_url;
    std::optional<std::string> openrpc_http_url;
    std::optional<std::string> openrpc_socket;
    std::optional<std::int64_t> tcp_port;
};
VELK_RECORD(HealthCheck, action, health_check_policy, http_url, openrpc_http_url, openrpc_socket, tcp_port)

struct KillOther {
    std::optional<std::string> action;
    // Despite the singular names, port and socket are lists, while action is a single string.
    std::optional<std::vector<std::int64_t>> port;
    std::optional<std::vector<std::string>> process_filters;
    std::optional<std::vector<std::string>> socket;
};
VELK_RECORD(KillOther, action, port, process_filters, socket)

struct RetryPolicy {
    // An optional flag has three states: absent, false and true. Setting false is therefore not
    // the same as leaving it out.
    std::optional<bool> backoff;
    std::optional<std::int64_t> delay_ms;
    std::optional<std::int64_t> max_attempts;
    std::optional<std::int64_t> max_delay_ms;
    std::optional<std::int64_t> stability_period_ms;
    std::optional<std::int64_t> start_timeout_ms;
};
VELK_RECORD(RetryPolicy, backoff, delay_ms, max_attempts, max_delay_ms, stability_period_ms, start_timeout_ms)

struct SchedulePolicy {
    std::optional<std::string> cron;
    std::optional<std::int64_t> end_time;
    std::optional<std::int64_t> interval_ms;
    std::optional<std::int64_t> nr_of_instances;
    std::optional<std::int64_t> start_time;
};
VELK_RECORD(SchedulePolicy, cron, end_time, interval_ms, nr_of_instances, start_time)

/// One program for the supervisor to run.
struct ActionSpec {
    std::optional<std::vector<ActionDep>> depends_on;
    std::optional<std::string> description;
    std::optional<std::string> dir;
    // The map holds one value per variable and iterates in key order, so the order in which
    // variables were set is lost.
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::vector<HealthCheck>> health_checks;
    std::optional<std::string> interpreter;
    std::optional<bool> is_process;
    std::optional<KillOther> kill_other;
    std::optional<std::int64_t> log_level_max;
    // This name ties the action to its service: ServiceBuilder::action appends it to the service's
    // list of action names. Together with script it is the part of the spec that is not optional.
    std::string name;
    std::optional<RetryPolicy> retry_policy;
    std::optional<SchedulePolicy> schedule_policy;
    std::string script;
    std::optional<std::string> stop_signal;
    std::optional<std::int64_t> stop_timeout_ms;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int64_t> timeout_ms;
    std::optional<bool> tty;
};
VELK_RECORD(ActionSpec, depends_on, description, dir, env, health_checks, interpreter, is_process, kill_other,
               log_level_max, name, retry_policy, schedule_policy, script, stop_signal, stop_timeout_ms, tags,
               timeout_ms, tty)

struct DependencyDef {
    std::optional<std::vector<std::string>> after;
    std::optional<std::vector<std::string>> conflicts;
    std::optional<std::vector<std::string>> requires_;
    std::optional<std::vector<std::string>> wants;
};
VELK_RECORD(DependencyDef, after, conflicts, requires_, wants)

/// One service: a named group of actions.
struct ServiceSpec {
    // Holds names only. The full ActionSpec records travel separately, and start_service sends
    // them before the service itself.
    std::optional<std::vector<std::string>> actions;
    std::optional<std::string> class_;
    std::optional<bool> critical;
    std::optional<DependencyDef> dependencies;
    std::optional<std::string> description;
    std::string name;
    std::optional<std::string> status;
};
VELK_RECORD(ServiceSpec, actions, class_, critical, dependencies, description, name, status)

/// What "service.set" registers.
struct ServiceConfig {
    // Spelled context_name here but context in the other records. The field name becomes the
    // member name, so renaming it changes what is sent.
    std::string context_name;
    ServiceSpec service;
};
VELK_RECORD(ServiceConfig, context_name, service)

/// A complete service definition: its context, the service and its actions in order.
struct ServiceBuildResult {
    // Has no OPENRPC_RECORD line because it is taken apart before sending. For two actions
    // start_service makes the calls action.set, action.set, service.set and service.start, in that
    // order.
    std::string context;
    ServiceSpec service;
    std::vector<ActionSpec> actions;
};

// Parameter records, written in declaration order.

struct ActionSetInput {
    // The order here is not alphabetical, and moving a field changes the written order.
    ActionSpec spec;
    std::optional<std::string> context;
};
VELK_RECORD(ActionSetInput, spec, context)

struct ServiceSetInput {
    // The extra layer is part of the message: the service ends up under "config" and then
    // "service".
    ServiceConfig config;
};
VELK_RECORD(ServiceSetInput, config)

struct ServiceStartInput {
    std::string name;
    std::optional<std::string> context;
    std::optional<bool> replace_existing_jobs;
};
VELK_RECORD(ServiceStartInput, name, context, replace_existing_jobs)

struct ServiceStopInput {
    std::string name;
    std::optional<std::string> context;
    std::optional<bool> remove_jobs;
};
VELK_RECORD(ServiceStopInput, name, context, remove_jobs)

struct ServiceStatusInput {
    // Being first lets callers write ServiceStatusInput{"svc"} and leave context absent.
    std::string name;
    std::optional<std::string> context;
};
VELK_RECORD(ServiceStatusInput, name, context)

// Result records: read by member name, or from an array with one element per field.

struct ActionSetOutput {
    bool ok = false;
};
VELK_RECORD(ActionSetOutput, ok)

struct ServiceSetOutput {
    bool ok = false;
};
VELK_RECORD(ServiceSetOutput, ok)

struct ServiceStartOutput {
    // In the array form the position decides, so [7, true] gives job_id 7 and ok true. Swapping
    // the fields would break that reading.
    std::int64_t job_id = 0;
    bool ok = false;
};
VELK_RECORD(ServiceStartOutput, job_id, ok)

struct ServiceStopOutput {
    // A number, not a flag; ok is the field that tells success.
    std::int64_t cancelled = 0;
    bool ok = false;
};
VELK_RECORD(ServiceStopOutput, cancelled, ok)

struct ServiceStatusOutput {
    std::optional<std::string> name;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> restarts;
    // wait_running ends well on "running" or "ok", wait_exited on "exited" or "halted", and both
    // fail on "error" or "failed". When the state is absent, ProgressSink is given "".
    std::optional<std::string> state;
};
VELK_RECORD(ServiceStatusOutput, name, pid, restarts, state)

}  // namespace velk::proc
