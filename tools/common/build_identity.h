// The identity of this build: "humitrace-identity: humitrace VERSION,
// sources HASH, build NAME TYPE flags HASH" (cmake/build_identity.cmake).
#ifndef HUMITRACE_TOOLS_COMMON_BUILD_IDENTITY_H
#define HUMITRACE_TOOLS_COMMON_BUILD_IDENTITY_H

extern const char kBuildIdentity[];

// What precedes the identity in a program's file.
inline constexpr char kBuildIdentityMark[] = "humitrace-identity: ";

#endif
