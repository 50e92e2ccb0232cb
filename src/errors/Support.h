#pragma once
// Start-up of the error-reporting support: installs the filter that turns crashes into failures.

namespace vutra {

// Installs the exception filter once.
void vbcsInitialise();

}  // namespace vutra
