#pragma once
// The supervisor client for programs that are not coroutines.

#include <velk/base/export.hpp>
#include <velk/proc_sdk/client.hpp>

#include <velk/openrpc/blocking.hpp>
#include <velk/openrpc/error.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk::proc {

/// VelkProcRPCAPIClient's operations, each run to its end on the calling thread by an event
/// loop the client owns. Every form is safe here, record temporaries
/// (`ServiceStatusInput{"svc"}`) included: the caller is not a coroutine. One call at a time,
/// and never from inside a coroutine (it would stall the caller's own loop).
class VELK_API BlockingProcClient {
public:
    /// Probes the socket at `path` once; fails with the transport's Connection error. `timeout`
    /// bounds each call (OpenRpcTransport::unix_socket).
    static velk::openrpc::Result<BlockingProcClient> connect(std::string path, std::optional<velk::openrpc::CallTimeout> timeout = {});

    velk::openrpc::Result<ActionSetOutput> action_set(ActionSetInput params, Until deadline = {});
    velk::openrpc::Result<ServiceSetOutput> service_set(ServiceSetInput params, Until deadline = {});
    velk::openrpc::Result<ServiceStartOutput> service_start(ServiceStartInput params, Until deadline = {});
    velk::openrpc::Result<ServiceStopOutput> service_stop(ServiceStopInput params, Until deadline = {});
    velk::openrpc::Result<ServiceStatusOutput> service_status(ServiceStatusInput params, Until deadline = {});

    velk::openrpc::Result<ServiceStartOutput> service_start(std::string_view name, Until deadline = {});
    velk::openrpc::Result<ServiceStopOutput> service_stop(std::string_view name, Until deadline = {});
    velk::openrpc::Result<ServiceStatusOutput> service_status(std::string_view name, Until deadline = {});

    const VelkProcRPCAPIClient& client() const { return client_; }

private:
    BlockingProcClient(velk::openrpc::BlockingRunner runner, VelkProcRPCAPIClient client)
        : runner_(std::move(runner)), client_(std::move(client)) {}

    velk::openrpc::BlockingRunner runner_;
    VelkProcRPCAPIClient client_;
};

}  // namespace velk::proc
