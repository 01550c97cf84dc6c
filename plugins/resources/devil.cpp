#include "plugins/resources/devil.h"

#include <IL/il.h>

#include <atomic>
#include <mutex>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

std::atomic<bool> initialised{false};

} // namespace

void initialiseDevil() {
    static std::once_flag devil;
    std::call_once(devil, [] {
        ilInit();
        initialised = true;
    });
}

bool devilInitialised() {
    // A host may call ilInit itself and never load the plug-in (the
    // terrain program does): DevIL's own state tells then. ilInit sets its
    // default states, the type mode IL_UNSIGNED_BYTE among them; before
    // that the mode reads 0, and reading it sets no DevIL error.
    return initialised.load() || ilGetInteger(IL_TYPE_MODE) != 0;
}

} // namespace resources
} // namespace plugins
} // namespace kivo
