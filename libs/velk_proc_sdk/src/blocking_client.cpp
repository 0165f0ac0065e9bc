#include <velk/proc_sdk/blocking_client.hpp>

#include <utility>

namespace velk_proc_sdk {

openrpc::Result<BlockingProcClient> BlockingProcClient::connect(std::string path) {
    openrpc::BlockingRunner runner;
    auto client = runner.run(VelkProcRPCAPIClient::connect_socket(std::move(path)));
    if (!client) return client.error();
    return BlockingProcClient(std::move(runner), std::move(*client));
}

openrpc::Result<ActionSetOutput> BlockingProcClient::action_set(ActionSetInput params) {
    return runner_.run(client_.action_set(std::move(params)));
}

openrpc::Result<ServiceSetOutput> BlockingProcClient::service_set(ServiceSetInput params) {
    return runner_.run(client_.service_set(std::move(params)));
}

openrpc::Result<ServiceStartOutput> BlockingProcClient::service_start(ServiceStartInput params) {
    return runner_.run(client_.service_start(std::move(params)));
}

openrpc::Result<ServiceStopOutput> BlockingProcClient::service_stop(ServiceStopInput params) {
    return runner_.run(client_.service_stop(std::move(params)));
}

openrpc::Result<ServiceStatusOutput> BlockingProcClient::service_status(ServiceStatusInput params) {
    return runner_.run(client_.service_status(std::move(params)));
}

openrpc::Result<ServiceStartOutput> BlockingProcClient::service_start(std::string_view name) {
    return runner_.run(client_.service_start(name));
}

openrpc::Result<ServiceStopOutput> BlockingProcClient::service_stop(std::string_view name) {
    return runner_.run(client_.service_stop(name));
}

openrpc::Result<ServiceStatusOutput> BlockingProcClient::service_status(std::string_view name) {
    return runner_.run(client_.service_status(name));
}

}  // namespace velk_proc_sdk
