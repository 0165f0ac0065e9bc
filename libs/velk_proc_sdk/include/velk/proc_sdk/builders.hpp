#pragma once
// Builders for the definition records. Each step takes the builder by value and returns it,
// so calls chain: on an rvalue the builder is moved along, on an lvalue it is copied.

#include <velk/base/export.hpp>
#include <velk/proc_sdk/records.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::proc {

/// Assembles one ActionSpec.
class VELK_API ActionBuilder {
public:
    /// A spec with "name" and "script" set and every optional member absent.
    static ActionBuilder create(std::string_view name, std::string_view script);

    ActionBuilder interpreter(std::string_view value) &&;
    ActionBuilder stop_signal(std::string_view value) &&;
    /// Sets one variable of "env", replacing an earlier value of the same key.
    ActionBuilder env(std::string_view key, std::string_view value) &&;
    ActionBuilder stop_timeout_ms(std::int64_t ms) &&;
    ActionBuilder retry_policy(RetryPolicy policy) &&;
    ActionBuilder is_process(bool flag) &&;
    /// Makes "health_checks" the list of just this check.
    ActionBuilder health_check(HealthCheck check) &&;
    ActionSpec build() &&;

    ActionBuilder interpreter(std::string_view value) const& { return copy().interpreter(value); }
    ActionBuilder stop_signal(std::string_view value) const& { return copy().stop_signal(value); }
    ActionBuilder env(std::string_view key, std::string_view value) const& { return copy().env(key, value); }
    ActionBuilder stop_timeout_ms(std::int64_t ms) const& { return copy().stop_timeout_ms(ms); }
    ActionBuilder retry_policy(RetryPolicy policy) const& { return copy().retry_policy(std::move(policy)); }
    ActionBuilder is_process(bool flag) const& { return copy().is_process(flag); }
    ActionBuilder health_check(HealthCheck check) const& { return copy().health_check(std::move(check)); }
    ActionSpec build() const& { return copy().build(); }

private:
    ActionBuilder copy() const { return *this; }

    ActionSpec spec_;
};

/// Assembles a ServiceBuildResult: context "core", status "start", class "user" unless changed.
class VELK_API ServiceBuilder {
public:
    static ServiceBuilder create(std::string_view name);

    ServiceBuilder description(std::string_view text) &&;
    /// Appends the action, and its name to the service's "actions".
    ServiceBuilder action(ActionSpec spec) &&;
    ServiceBuilder context(std::string_view text) &&;
    ServiceBuilder status(std::string_view text) &&;
    ServiceBuilder service_class(std::string_view text) &&;
    /// Appends a service to "dependencies" "requires".
    ServiceBuilder require(std::string_view service) &&;
    /// Appends a service to "dependencies" "after".
    ServiceBuilder after(std::string_view service) &&;
    ServiceBuilder critical(bool flag) &&;
    ServiceBuildResult build() &&;

    ServiceBuilder description(std::string_view text) const& { return copy().description(text); }
    ServiceBuilder action(ActionSpec spec) const& { return copy().action(std::move(spec)); }
    ServiceBuilder context(std::string_view text) const& { return copy().context(text); }
    ServiceBuilder status(std::string_view text) const& { return copy().status(text); }
    ServiceBuilder service_class(std::string_view text) const& { return copy().service_class(text); }
    ServiceBuilder require(std::string_view service) const& { return copy().require(service); }
    ServiceBuilder after(std::string_view service) const& { return copy().after(service); }
    ServiceBuilder critical(bool flag) const& { return copy().critical(flag); }
    ServiceBuildResult build() const& { return copy().build(); }

private:
    ServiceBuilder copy() const { return *this; }

    std::string context_ = "core";
    std::string name_;
    std::string description_;
    std::string status_ = "start";
    std::string class_ = "user";
    std::vector<std::string> action_names_;
    std::vector<ActionSpec> actions_;
    std::vector<std::string> requires_;
    std::vector<std::string> after_;
    bool critical_ = false;
};

}  // namespace velk::proc
