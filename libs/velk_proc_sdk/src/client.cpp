#include <velk/proc_sdk/client.hpp>

#include <utility>

namespace velk::proc {

Task<VelkProcRPCAPIClient> VelkProcRPCAPIClient::connect_socket(std::string path,
                                                                std::optional<velk::openrpc::CallTimeout> timeout) {
    auto transport = co_await velk::openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
    if (!transport) co_return transport.error();
    co_return VelkProcRPCAPIClient(std::move(*transport));
}

Task<ActionSetOutput> VelkProcRPCAPIClient::action_set(ActionSetInput params, Until deadline) const {
    // The record is a by-value parameter, so the coroutine owns it across the wait; the client
    // itself must outlive the call.
    co_return co_await transport_.call<ActionSetOutput>("action.set", std::move(params), deadline);
}

Task<ServiceSetOutput> VelkProcRPCAPIClient::service_set(ServiceSetInput params, Until deadline) const {
    co_return co_await transport_.call<ServiceSetOutput>("service.set", std::move(params), deadline);
}

Task<ServiceStartOutput> VelkProcRPCAPIClient::service_start(ServiceStartInput params, Until deadline) const {
    co_return co_await transport_.call<ServiceStartOutput>("service.start", std::move(params), deadline);
}

Task<ServiceStopOutput> VelkProcRPCAPIClient::service_stop(ServiceStopInput params, Until deadline) const {
    co_return co_await transport_.call<ServiceStopOutput>("service.stop", std::move(params), deadline);
}

Task<ServiceStatusOutput> VelkProcRPCAPIClient::service_status(ServiceStatusInput params, Until deadline) const {
    co_return co_await transport_.call<ServiceStatusOutput>("service.status", std::move(params), deadline);
}

// Plain functions, not coroutines: the record is built and handed over before anything waits.

Task<ServiceStartOutput> VelkProcRPCAPIClient::service_start(std::string_view name, Until deadline) const {
    // Copies the name now, so the caller's view may end before the task is awaited. The two
    // optional members stay unset and are left out of the request.
    return service_start(ServiceStartInput{std::string(name), {}, {}}, deadline);
}

Task<ServiceStopOutput> VelkProcRPCAPIClient::service_stop(std::string_view name, Until deadline) const {
    return service_stop(ServiceStopInput{std::string(name), {}, {}}, deadline);
}

Task<ServiceStatusOutput> VelkProcRPCAPIClient::service_status(std::string_view name, Until deadline) const {
    return service_status(ServiceStatusInput{std::string(name), {}}, deadline);
}

}  // namespace velk::proc
