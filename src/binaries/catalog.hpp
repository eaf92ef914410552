#pragma once
// The binary catalog in one include: manifests and release assets, versions, hardware facts,
// variant choice, archive pins, install plans and the cancellation flag of installs.

#include "binaries/cancel.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/hardware.hpp"
#include "binaries/install_plan.hpp"
#include "binaries/manifest.hpp"
#include "binaries/pins.hpp"
#include "binaries/variant.hpp"
#include "binaries/version.hpp"
