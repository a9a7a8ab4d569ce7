#pragma once
// Files the program brings along.

#include <QString>

namespace halvo {

// The boot-loader upgrade "KOVUpgrade.up": beside the executable (a build
// folder, or a copied program), else in the data folder of an install
// ("share/halvo-loader" beside the executable's "bin", or the folder the build
// was configured to install into). When it is nowhere, the path beside the
// executable, which the size check then reports as missing.
QString UpgradeFilePath();

} // namespace halvo
