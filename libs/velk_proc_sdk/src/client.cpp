#include <velk/proc_sdk/client.hpp>

#include <utility>

namespace velk_proc_sdk {

Task<VelkProcRPCAPIClient> VelkProcRPCAPIClient::connect_socket(std::string path,
                                                                std::optional<openrpc::CallTimeout> timeout) {
    auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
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

}  // namespace velk_proc_sdk
