#include "syncengine.h"

namespace LNT {

std::chrono::milliseconds SyncEngine::minimumFileAgeForUpload(2000);

} // namespace LNT
