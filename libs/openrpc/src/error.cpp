/*
 * Renders an OpenRpcError in two forms. text() gives a readable sentence, which the thrown
 * exception carries too; operator<< gives a structured form with the message passed through
 * diagnostic_text. Both switch on kind, and code and data appear only for RpcError.
 */
#include <velk/openrpc/error.hpp>

#include <velk/json/writer.hpp>

#include <stdexcept>

namespace velk::openrpc {

std::string OpenRpcError::text() const {
    switch (kind) {
        case Kind::Connection: return "Connection error: " + message;
        case Kind::Serialization: return "Serialization error: " + message;
        case Kind::Deserialization: return "Deserialization error: " + message;
        case Kind::Transport: return "Transport error: " + message;
        case Kind::InvalidResponse: return "Invalid response: " + message;
        case Kind::RpcError: {
            // Code -32601 with message "Method not found" and no data gives "RPC error -32601:
            // Method not found".
            std::string out = "RPC error " + std::to_string(code) + ": " + message;
            if (data) out += " (data: " + velk::json::diagnostic_text(*data) + ")";
            return out;
        }
    }
    return message;
}

std::ostream& operator<<(std::ostream& os, const OpenRpcError& e) {
    const std::string quoted = velk::json::diagnostic_text(Value(e.message));
    switch (e.kind) {
        case OpenRpcError::Kind::Connection: return os << "Connection(" << quoted << ")";
        case OpenRpcError::Kind::Serialization: return os << "Serialization(" << quoted << ")";
        case OpenRpcError::Kind::Deserialization: return os << "Deserialization(" << quoted << ")";
        case OpenRpcError::Kind::Transport: return os << "Transport(" << quoted << ")";
        case OpenRpcError::Kind::InvalidResponse: return os << "InvalidResponse(" << quoted << ")";
        case OpenRpcError::Kind::RpcError:
            os << "RpcError { code: " << e.code << ", message: " << quoted << ", data: ";
            if (e.data) os << "Some(" << velk::json::diagnostic_text(*e.data) << ")";
            else os << "None";
            return os << " }";
    }
    // Reached when kind matches no case; nothing has been written to os by then.
    return os;
}

// Boost calls this when value() is asked of a result holding an error. Code and data survive only
// as words in the text.
void throw_exception_from_error(const OpenRpcError& e, const boost::source_location&) {
    throw std::runtime_error(e.text());
}


}  // namespace velk::openrpc
