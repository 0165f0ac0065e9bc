#pragma once
// The typed client of the supervisor: one transport call per method, nothing checked, retried
// or cached.

#include <velk/base/export.hpp>
#include <velk/proc_sdk/records.hpp>

#include <velk/openrpc/error.hpp>
#include <velk/openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk::proc {

using velk::openrpc::Task;

/// When an operation must be over at the latest (OpenRpcTransport::call); none by default.
using Until = std::optional<velk::openrpc::Deadline>;

class VELK_API VelkProcRPCAPIClient {
public:
    /// Probes the socket at `path` once; fails with the transport's Connection error. `timeout`
    /// bounds each call (OpenRpcTransport::unix_socket).
    static Task<VelkProcRPCAPIClient> connect_socket(std::string path, std::optional<velk::openrpc::CallTimeout> timeout = {});

    Task<ActionSetOutput> action_set(ActionSetInput params, Until deadline = {}) const;
    Task<ServiceSetOutput> service_set(ServiceSetInput params, Until deadline = {}) const;
    Task<ServiceStartOutput> service_start(ServiceStartInput params, Until deadline = {}) const;
    Task<ServiceStopOutput> service_stop(ServiceStopInput params, Until deadline = {}) const;
    Task<ServiceStatusOutput> service_status(ServiceStatusInput params, Until deadline = {}) const;

    /// The same calls by name alone: they build the record outside the caller's coroutine, so
    /// they are safe inside `co_await` on g++ 12, which destroys a braced record there twice
    /// (the README's "Developing"). Give the record forms a named record.
    Task<ServiceStartOutput> service_start(std::string_view name, Until deadline = {}) const;
    Task<ServiceStopOutput> service_stop(std::string_view name, Until deadline = {}) const;
    Task<ServiceStatusOutput> service_status(std::string_view name, Until deadline = {}) const;

    const velk::openrpc::OpenRpcTransport& transport() const { return transport_; }
    /// For what the caller hooks onto every call (OpenRpcTransport::on_trace, ...).
    velk::openrpc::OpenRpcTransport& transport() { return transport_; }

private:
    explicit VelkProcRPCAPIClient(velk::openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

    velk::openrpc::OpenRpcTransport transport_;
};

}  // namespace velk::proc
