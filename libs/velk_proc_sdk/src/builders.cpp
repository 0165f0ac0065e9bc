#include <velk/proc_sdk/builders.hpp>

#include <utility>

namespace velk::proc {

ActionBuilder ActionBuilder::create(std::string_view name, std::string_view script) {
    ActionBuilder b;
    b.spec_.name = name;
    b.spec_.script = script;
    return b;
}

ActionBuilder ActionBuilder::interpreter(std::string_view value) && {
    spec_.interpreter = std::string(value);
    return std::move(*this);
}

ActionBuilder ActionBuilder::stop_signal(std::string_view value) && {
    spec_.stop_signal = std::string(value);
    return std::move(*this);
}

ActionBuilder ActionBuilder::env(std::string_view key, std::string_view value) && {
    // The map is made on the first variable, so an action without any keeps it unset. Setting a
    // key again replaces its value.
    if (!spec_.env) spec_.env.emplace();
    (*spec_.env)[std::string(key)] = value;
    return std::move(*this);
}

ActionBuilder ActionBuilder::stop_timeout_ms(std::int64_t ms) && {
    spec_.stop_timeout_ms = ms;
    return std::move(*this);
}

ActionBuilder ActionBuilder::retry_policy(RetryPolicy policy) && {
    spec_.retry_policy = std::move(policy);
    return std::move(*this);
}

ActionBuilder ActionBuilder::is_process(bool flag) && {
    spec_.is_process = flag;
    return std::move(*this);
}

ActionBuilder ActionBuilder::health_check(HealthCheck check) && {
    // Replaces the whole list: after two calls only the second check is left.
    spec_.health_checks = std::vector<HealthCheck>{std::move(check)};
    return std::move(*this);
}

ActionSpec ActionBuilder::build() && { return std::move(spec_); }

ServiceBuilder ServiceBuilder::create(std::string_view name) {
    ServiceBuilder b;
    b.name_ = name;
    return b;
}

ServiceBuilder ServiceBuilder::description(std::string_view text) && {
    description_ = text;
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::action(ActionSpec spec) && {
    // The name is copied before the next line moves the spec away; swapping the two would record a
    // moved-from name.
    action_names_.push_back(spec.name);
    actions_.push_back(std::move(spec));
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::context(std::string_view text) && {
    context_ = text;
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::status(std::string_view text) && {
    status_ = text;
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::service_class(std::string_view text) && {
    class_ = text;
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::require(std::string_view service) && {
    requires_.emplace_back(service);
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::after(std::string_view service) && {
    after_.emplace_back(service);
    return std::move(*this);
}

ServiceBuilder ServiceBuilder::critical(bool flag) && {
    critical_ = flag;
    return std::move(*this);
}

ServiceBuildResult ServiceBuilder::build() && {
    // Empty texts and lists are left out rather than sent empty; "critical" is only ever true.
    auto nonempty = [](auto& v) { return v.empty() ? std::nullopt : std::optional(std::move(v)); };

    ServiceSpec service;
    service.name = std::move(name_);
    service.description = nonempty(description_);
    service.status = nonempty(status_);
    service.class_ = nonempty(class_);
    // The service record refers to its actions by name, in the order they were added.
    service.actions = nonempty(action_names_);
    // With both lists empty the dependencies stay unset; with one filled, only that one is set
    // inside them.
    if (!requires_.empty() || !after_.empty()) {
        DependencyDef deps;
        deps.after = nonempty(after_);
        deps.requires_ = nonempty(requires_);
        service.dependencies = std::move(deps);
    }
    // A false flag leaves the member unset, the same as never calling critical.
    if (critical_) service.critical = true;

    // The full specs travel beside the service record, so they can be registered one by one before
    // it.
    return ServiceBuildResult{std::move(context_), std::move(service), std::move(actions_)};
}

}  // namespace velk::proc
