#include <velk/proc_sdk/client.hpp>

#include <utility>

namespace velk_proc_sdk {

Task<VelkProcRPCAPIClient> VelkProcRPCAPIClient::connect_socket(std::string path) {
    auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path));
    if (!transport) co_return transport.error();
    co_return VelkProcRPCAPIClient(std::move(*transport));
}

Task<ActionSetOutput> VelkProcRPCAPIClient::action_set(ActionSetInput params) const {
    co_return co_await transport_.call<ActionSetOutput>("action.set", std::move(params));
}

Task<ServiceSetOutput> VelkProcRPCAPIClient::service_set(ServiceSetInput params) const {
    co_return co_await transport_.call<ServiceSetOutput>("service.set", std::move(params));
}

Task<ServiceStartOutput> VelkProcRPCAPIClient::service_start(ServiceStartInput params) const {
    co_return co_await transport_.call<ServiceStartOutput>("service.start", std::move(params));
}

Task<ServiceStopOutput> VelkProcRPCAPIClient::service_stop(ServiceStopInput params) const {
    co_return co_await transport_.call<ServiceStopOutput>("service.stop", std::move(params));
}

Task<ServiceStatusOutput> VelkProcRPCAPIClient::service_status(ServiceStatusInput params) const {
    co_return co_await transport_.call<ServiceStatusOutput>("service.status", std::move(params));
}

// Plain functions, not coroutines: the record is built and handed over before anything waits.

Task<ServiceStartOutput> VelkProcRPCAPIClient::service_start(std::string_view name) const {
    return service_start(ServiceStartInput{std::string(name), {}, {}});
}

Task<ServiceStopOutput> VelkProcRPCAPIClient::service_stop(std::string_view name) const {
    return service_stop(ServiceStopInput{std::string(name), {}, {}});
}

Task<ServiceStatusOutput> VelkProcRPCAPIClient::service_status(std::string_view name) const {
    return service_status(ServiceStatusInput{std::string(name), {}});
}

}  // namespace velk_proc_sdk
