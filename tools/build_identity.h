// The identity of this build: "humitrace-identity: humitrace VERSION,
// sources HASH, build NAME TYPE FLAGS" (cmake/build_identity.cmake), and
// the git revision it was built from ("unknown" outside a checkout).
#ifndef HUMITRACE_TOOLS_BUILD_IDENTITY_H
#define HUMITRACE_TOOLS_BUILD_IDENTITY_H

extern const char kBuildIdentity[];
extern const char kBuildRevision[];

// What precedes the identity in a program's file.
inline constexpr char kBuildIdentityMark[] = "humitrace-identity: ";

#endif
