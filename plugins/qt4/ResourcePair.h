#pragma once

#include "plugins/resources/Manager.h"

#include <QMetaType>

namespace kivo {
namespace plugins {
namespace qt4 {

// Names one resource: its manager and its key there. Carried in QVariants
// and queued signals from the resource browser to the script editor.
struct ResourcePair {
    resources::ManagerBase<>::ptr manager;
    resources::ManagerBase<>::identifier_type identifier;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo

Q_DECLARE_METATYPE(::kivo::plugins::qt4::ResourcePair)
