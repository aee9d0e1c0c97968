#include "provider/provider.h"

namespace kestro::provider {

Result<std::unique_ptr<Adapter>> NewAdapter(const std::string& format, const Settings&, const std::string&) {
  return Failf("wire format {} is not available in this build", format);
}

}  // namespace kestro::provider
