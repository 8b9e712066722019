#pragma once
// The failure of an API request or of the credential store, and the token a request carries.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace korvel {

struct ClientError {
  enum class Kind { NoToken, Keychain, Network, Server, Parse, Deauthorized };
  Kind kind;
  std::string message;

  static ClientError no_token(std::string m) { return {Kind::NoToken, std::move(m)}; }
  static ClientError keychain(std::string m) { return {Kind::Keychain, std::move(m)}; }
  static ClientError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static ClientError server(std::string m) { return {Kind::Server, std::move(m)}; }
  static ClientError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static ClientError deauthorized(std::string m) { return {Kind::Deauthorized, std::move(m)}; }

  // The variant's prefix followed by the message, e.g. "Network error: connection refused".
  std::string display() const {
    switch (kind) {
      case Kind::NoToken: return "No token available: " + message;
      case Kind::Keychain: return "Keychain error: " + message;
      case Kind::Network: return "Network error: " + message;
      case Kind::Server: return "Server error: " + message;
      case Kind::Parse: return "Parse error: " + message;
      case Kind::Deauthorized: return "Deauthorized: " + message;
    }
    return message;
  }
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

template <typename T>
using ClientResult = Result<T, ClientError>;

// Which token a request carries: the device token ("deviceToken") or the user token
// ("dataProtectedUserId").
enum class TokenKind { Device, Legacy };

inline std::string_view token_kind_name(TokenKind kind) {
  return kind == TokenKind::Device ? "Device" : "Legacy";
}

}  // namespace korvel
