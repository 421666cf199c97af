// platform/version.h
// The release this source tree is: the version text VERSION prints and the desktop banner shows, with the
// banner's prefix and the release-stage code ("ia": internal alpha) that ends the version text.
#pragma once

constexpr const char* KOVEX_VERSION = "1.0.1-1442ia";
constexpr const char* KOVEX_VERSION_PREFIX = "KOVEX v";
constexpr const char* KOVEX_RELEASE_STAGE = "ia";
