#include <velk/proc_sdk/blocking_client.hpp>

#include <utility>

namespace velk::proc {

velk::openrpc::Result<BlockingProcClient> BlockingProcClient::connect(std::string path,
                                                               std::optional<velk::openrpc::CallTimeout> timeout) {
    velk::openrpc::BlockingRunner runner;
    auto client = runner.run(VelkProcRPCAPIClient::connect_socket(std::move(path), std::move(timeout)));
    if (!client) return client.error();
    return BlockingProcClient(std::move(runner), std::move(*client));
}

velk::openrpc::Result<ActionSetOutput> BlockingProcClient::action_set(ActionSetInput params, Until deadline) {
    return runner_.run(client_.action_set(std::move(params), deadline));
}

velk::openrpc::Result<ServiceSetOutput> BlockingProcClient::service_set(ServiceSetInput params, Until deadline) {
    return runner_.run(client_.service_set(std::move(params), deadline));
}

velk::openrpc::Result<ServiceStartOutput> BlockingProcClient::service_start(ServiceStartInput params, Until deadline) {
    return runner_.run(client_.service_start(std::move(params), deadline));
}

velk::openrpc::Result<ServiceStopOutput> BlockingProcClient::service_stop(ServiceStopInput params, Until deadline) {
    return runner_.run(client_.service_stop(std::move(params), deadline));
}

velk::openrpc::Result<ServiceStatusOutput> BlockingProcClient::service_status(ServiceStatusInput params, Until deadline) {
    return runner_.run(client_.service_status(std::move(params), deadline));
}

velk::openrpc::Result<ServiceStartOutput> BlockingProcClient::service_start(std::string_view name, Until deadline) {
    return runner_.run(client_.service_start(name, deadline));
}

velk::openrpc::Result<ServiceStopOutput> BlockingProcClient::service_stop(std::string_view name, Until deadline) {
    return runner_.run(client_.service_stop(name, deadline));
}

velk::openrpc::Result<ServiceStatusOutput> BlockingProcClient::service_status(std::string_view name, Until deadline) {
    return runner_.run(client_.service_status(name, deadline));
}

}  // namespace velk::proc
