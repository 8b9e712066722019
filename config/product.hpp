#pragma once
// The product's names, fixed in the built-in configuration. Every name the program gives the
// system (folders, credentials, window classes, the URL scheme, the autostart entry) is built from
// these, so none of them is written anywhere else.

namespace korvel {

inline constexpr char kProductName[] = "Korvel Companion";
// The reverse-domain identifier: the data folder, the credential service, the instance objects.
inline constexpr char kIdentifier[] = "com.korvel.companion";
// The scheme of the sign-in links a browser hands to the program.
inline constexpr char kUrlScheme[] = "korvel-companion";
// The package and program name.
inline constexpr char kPackageName[] = "korvel-companion";

}  // namespace korvel
