#pragma once
// The typed client of the supervisor: one transport call per method, nothing checked, retried
// or cached.

#include <velk/proc_sdk/records.hpp>

#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace velk_proc_sdk {

using openrpc::Task;

class VelkProcRPCAPIClient {
public:
    /// Probes the socket at `path` once; fails with the transport's Connection error.
    static Task<VelkProcRPCAPIClient> connect_socket(std::string path);

    Task<ActionSetOutput> action_set(ActionSetInput params) const;
    Task<ServiceSetOutput> service_set(ServiceSetInput params) const;
    Task<ServiceStartOutput> service_start(ServiceStartInput params) const;
    Task<ServiceStopOutput> service_stop(ServiceStopInput params) const;
    Task<ServiceStatusOutput> service_status(ServiceStatusInput params) const;

    /// The same calls by name alone. g++ 12 destroys a record built inside a `co_await`
    /// expression twice (`co_await c.service_status({"svc"})` crashes): these forms build the
    /// record outside the caller's coroutine and are safe there. Give the record forms a named
    /// record.
    Task<ServiceStartOutput> service_start(std::string_view name) const;
    Task<ServiceStopOutput> service_stop(std::string_view name) const;
    Task<ServiceStatusOutput> service_status(std::string_view name) const;

    const openrpc::OpenRpcTransport& transport() const { return transport_; }

private:
    explicit VelkProcRPCAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

    openrpc::OpenRpcTransport transport_;
};

}  // namespace velk_proc_sdk
