#include <velk/proc_sdk/client.hpp>

#include <utility>

namespace velk_proc_sdk {

using boost::asio::awaitable;
using openrpc::Result;

awaitable<Result<VelkProcRPCAPIClient>> VelkProcRPCAPIClient::connect_socket(
    std::string path, std::optional<openrpc::CallTimeout> timeout) {
    auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path), std::move(timeout));
    if (!transport) co_return transport.error();
    co_return VelkProcRPCAPIClient(std::move(*transport));
}

awaitable<Result<ActionSetOutput>> VelkProcRPCAPIClient::action_set(ActionSetInput params) const {
    co_return co_await transport_.call<ActionSetOutput>("action.set", std::move(params));
}

awaitable<Result<ServiceSetOutput>> VelkProcRPCAPIClient::service_set(ServiceSetInput params) const {
    co_return co_await transport_.call<ServiceSetOutput>("service.set", std::move(params));
}

awaitable<Result<ServiceStartOutput>> VelkProcRPCAPIClient::service_start(ServiceStartInput params) const {
    co_return co_await transport_.call<ServiceStartOutput>("service.start", std::move(params));
}

awaitable<Result<ServiceStopOutput>> VelkProcRPCAPIClient::service_stop(ServiceStopInput params) const {
    co_return co_await transport_.call<ServiceStopOutput>("service.stop", std::move(params));
}

awaitable<Result<ServiceStatusOutput>> VelkProcRPCAPIClient::service_status(ServiceStatusInput params) const {
    co_return co_await transport_.call<ServiceStatusOutput>("service.status", std::move(params));
}

}  // namespace velk_proc_sdk
