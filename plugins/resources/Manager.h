#pragma once

// The resource-manager framework: keyed managers that load resources on
// first request through a file system, keep only weak references to what
// they handed out and announce changes and removals through signals, and
// groups of managers. Header templates: every user compiles its own
// instances.
//
// Locks: each manager and each group is a recursive Lockable. get, cleanup
// and ids hold the manager's lock, so load and the change and removal
// signals run under it. A manager whose load runs Python (ScriptManager)
// takes the Python lock before its own; see ScriptManager.h. A manager's
// signals exist from its construction, so any thread may ask for them and
// connect at any time; a group announces a new manager after releasing its
// lock, so a slot may wait for threads that use the group.

#include "core/Lockable.h"
#include "core/ref_ptr.h"
#include "plugins/resources/FileSystem.h"

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/weak_ptr.hpp>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>

namespace kivo {
namespace plugins {
namespace resources {

template <class Id = std::string>
class ManagerBase : public core::ref_ptr<ManagerBase<Id>>, public core::Lockable {
public:
    typedef Id identifier_type;
    typedef boost::signals2::signal<void(const Id& key, boost::any resource)> ResourceChangedAnySignal;
    typedef boost::signals2::signal<void(const Id& key)> ResourceRemovedSignal;

    virtual ~ManagerBase() = default;

    // A text naming this manager.
    virtual std::string id() const = 0;
    // A text naming the kind of resource.
    virtual std::string type() const = 0;
    virtual boost::any getAny(const Id& key) = 0;
    // Forgets the keys whose resources died, announcing each removal.
    virtual void cleanup() = 0;
    virtual void reload(const Id& key) = 0;
    virtual std::set<Id> ids() = 0;
    virtual boost::shared_ptr<FileSystem> filesystem() const = 0;
    virtual ResourceChangedAnySignal& resourceChangedAny() = 0;
    virtual ResourceRemovedSignal& resourceRemoved() = 0;
};

template <class R, class Id = std::string>
class TManager : public ManagerBase<Id> {
public:
    typedef R resource_type;
    typedef boost::signals2::signal<void(const Id& key, R resource)> ResourceChangedSignal;

    virtual R get(const Id& key) = 0;
    virtual ResourceChangedSignal& resourceChanged() = 0;
};

// A manager with a weak cache; subclasses provide load and reload.
template <class T, class Id = std::string>
class Skeleton : public TManager<boost::shared_ptr<T>, Id> {
public:
    typedef TManager<boost::shared_ptr<T>, Id> base_type;
    typedef typename ManagerBase<Id>::ResourceChangedAnySignal ResourceChangedAnySignal;
    typedef typename ManagerBase<Id>::ResourceRemovedSignal ResourceRemovedSignal;
    typedef typename base_type::ResourceChangedSignal ResourceChangedSignal;

    // The default file system resolves names against the working directory.
    explicit Skeleton(boost::shared_ptr<FileSystem> filesystem = DefaultFileSystem::create(""))
        : _filesystem(filesystem) {}

    std::string id() const override {
        std::ostringstream text;
        text << type() << "@" << static_cast<const void*>(this);
        return text.str();
    }

    std::string type() const override { return typeid(T).name(); }

    boost::any getAny(const Id& key) override { return boost::any(this->get(key)); }

    boost::shared_ptr<T> get(const Id& key) override {
        core::Lockable::ScopedLock lock(*this);
        typename Cache::iterator found = _cache.find(key);
        if (found != _cache.end()) {
            if (boost::shared_ptr<T> alive = found->second.lock())
                return alive;
            _cache.erase(found);
        }
        boost::shared_ptr<T> loaded = load(key);
        _cache[key] = loaded;
        onResourceChanged(key, loaded);
        return loaded;
    }

    void cleanup() override {
        core::Lockable::ScopedLock lock(*this);
        for (typename Cache::iterator entry = _cache.begin(); entry != _cache.end();) {
            if (!entry->second.expired()) {
                ++entry;
                continue;
            }
            const Id key = entry->first;
            entry = _cache.erase(entry);
            onResourceRemoved(key);
        }
    }

    std::set<Id> ids() override {
        core::Lockable::ScopedLock lock(*this);
        std::set<Id> keys;
        for (typename Cache::const_iterator entry = _cache.begin(); entry != _cache.end(); ++entry)
            keys.insert(entry->first);
        return keys;
    }

    boost::shared_ptr<FileSystem> filesystem() const override { return _filesystem; }

    ResourceChangedAnySignal& resourceChangedAny() override { return _resourceChangedAny; }
    ResourceChangedSignal& resourceChanged() override { return _resourceChanged; }
    ResourceRemovedSignal& resourceRemoved() override { return _resourceRemoved; }

    // A signal nobody connected to yet has nobody to tell: a slot connected
    // after a load does not hear of it.
    virtual void onResourceChanged(const Id& key, boost::shared_ptr<T> resource) {
        _resourceChanged(key, resource);
        _resourceChangedAny(key, boost::any(resource));
    }

    virtual void onResourceRemoved(const Id& key) { _resourceRemoved(key); }

    // Makes the resource of a key; get calls it under the manager's lock.
    virtual boost::shared_ptr<T> load(const Id& key) = 0;

private:
    typedef std::map<Id, boost::weak_ptr<T>> Cache;

    boost::shared_ptr<FileSystem> _filesystem;
    Cache _cache;
    // Made with the manager: made on first request they would race when two
    // threads ask at once, losing connections or worse.
    ResourceChangedAnySignal _resourceChangedAny;
    ResourceChangedSignal _resourceChanged;
    ResourceRemovedSignal _resourceRemoved;
};

// A set of managers, ordered by address. Nothing removes a manager; the
// removal signal exists for whoever shows a group.
template <class Id = std::string>
class ManagerGroup : public core::ref_ptr<ManagerGroup<Id>>, public core::Lockable {
public:
    typedef typename ManagerBase<Id>::ptr manager_ptr;
    typedef boost::signals2::signal<void(manager_ptr)> ManagerSignal;

    ManagerGroup() = default;
    virtual ~ManagerGroup() = default;

    // Announces the manager also when it was in the group already. The
    // announcement comes after the lock is released: a slot that waits for
    // another thread (for the Python lock, say) while that thread waits for
    // the group would otherwise never return.
    void add(manager_ptr manager) {
        {
            core::Lockable::ScopedLock lock(*this);
            _managers.insert(manager);
        }
        _managerAdded(manager);
    }

    std::set<manager_ptr> managers() {
        core::Lockable::ScopedLock lock(*this);
        return _managers;
    }

    ManagerSignal& managerAdded() { return _managerAdded; }
    ManagerSignal& managerRemoved() { return _managerRemoved; }

private:
    std::set<manager_ptr> _managers;
    ManagerSignal _managerAdded;
    ManagerSignal _managerRemoved;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
