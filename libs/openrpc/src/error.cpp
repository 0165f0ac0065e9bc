#include <velk/openrpc/error.hpp>

#include <stdexcept>

namespace openrpc {

std::string OpenRpcError::text() const {
    switch (kind) {
        case Kind::Connection: return "Connection error: " + message;
        case Kind::Serialization: return "Serialization error: " + message;
        case Kind::Deserialization: return "Deserialization error: " + message;
        case Kind::Transport: return "Transport error: " + message;
        case Kind::InvalidResponse: return "Invalid response: " + message;
        case Kind::RpcError: {
            std::string out = "RPC error " + std::to_string(code) + ": " + message;
            if (data) out += " (data: " + data->dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
            return out;
        }
    }
    return message;
}

std::ostream& operator<<(std::ostream& os, const OpenRpcError& e) {
    const Json quoted = e.message;
    switch (e.kind) {
        case OpenRpcError::Kind::Connection: return os << "Connection(" << quoted.dump() << ")";
        case OpenRpcError::Kind::Serialization: return os << "Serialization(" << quoted.dump() << ")";
        case OpenRpcError::Kind::Deserialization: return os << "Deserialization(" << quoted.dump() << ")";
        case OpenRpcError::Kind::Transport: return os << "Transport(" << quoted.dump() << ")";
        case OpenRpcError::Kind::InvalidResponse: return os << "InvalidResponse(" << quoted.dump() << ")";
        case OpenRpcError::Kind::RpcError:
            os << "RpcError { code: " << e.code << ", message: " << quoted.dump() << ", data: ";
            if (e.data) os << "Some(" << e.data->dump(-1, ' ', false, Json::error_handler_t::replace) << ")";
            else os << "None";
            return os << " }";
    }
    return os;
}

void throw_exception_from_error(const OpenRpcError& e, const boost::source_location&) {
    throw std::runtime_error(e.text());
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

}  // namespace openrpc
