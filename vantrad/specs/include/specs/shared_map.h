// A map by string key whose copies share their entries until one of them is changed. The peers
// of a network are held by the desired record, the running record and every snapshot or working
// copy of them, and change far less often than they are copied: shared, hundreds of peers are
// kept once rather than once per copy.
//
// It reads like std::map; iterating and finding never change it, even on a non-const object.
// Every change (operator[], non-const at, emplace, erase, edit(), ...) first makes the entries
// this object's own, copying them when they may be shared. A reference or iterator from a change
// is valid until the object is copied, assigned or changed again.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace vantra::specs {

template <class V>
class SharedMap {
  public:
    using Map = std::map<std::string, V>;
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using size_type = typename Map::size_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    SharedMap() = default;
    SharedMap(std::initializer_list<value_type> entries)
        : map_(std::make_shared<Map>(entries)), own_(true) {}

    // A copy shares the entries; neither side changes them in place afterwards.
    SharedMap(const SharedMap& o) : map_(o.share()) {}
    SharedMap(SharedMap&& o) noexcept : map_(std::move(o.map_)), own_(o.own_.load()) {
        o.own_ = false;
    }
    SharedMap& operator=(const SharedMap& o) {
        if (this != &o) {
            map_ = o.share();
            own_ = false;
        }
        return *this;
    }
    SharedMap& operator=(SharedMap&& o) noexcept {
        if (this != &o) {
            map_ = std::move(o.map_);
            own_ = o.own_.load();
            o.own_ = false;
        }
        return *this;
    }

    // Reading.
    const Map& entries() const { return map_ ? *map_ : none(); }
    const_iterator begin() const { return entries().begin(); }
    const_iterator end() const { return entries().end(); }
    size_type size() const { return entries().size(); }
    bool empty() const { return entries().empty(); }
    const_iterator find(const std::string& key) const { return entries().find(key); }
    size_type count(const std::string& key) const { return entries().count(key); }
    bool contains(const std::string& key) const { return entries().contains(key); }
    const V& at(const std::string& key) const { return entries().at(key); }

    // Changing: on entries of this object's own.
    Map& edit() {
        if (!map_) {
            map_ = std::make_shared<Map>();
        } else if (!own_) {
            map_ = std::make_shared<Map>(*map_);
        }
        own_ = true;
        return *map_;
    }
    V& operator[](const std::string& key) { return edit()[key]; }
    V& at(const std::string& key) { return edit().at(key); }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return edit().emplace(std::forward<Args>(args)...);
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(const std::string& key, M&& value) {
        return edit().insert_or_assign(key, std::forward<M>(value));
    }
    size_type erase(const std::string& key) { return edit().erase(key); }
    void clear() {
        map_.reset();
        own_ = false;
    }

    friend bool operator==(const SharedMap& a, const SharedMap& b) {
        return a.map_ == b.map_ || a.entries() == b.entries();
    }

  private:
    static const Map& none() {
        static const Map noEntries;
        return noEntries;
    }

    // The entries for a copy: from now on this object copies them before changing them. Copies
    // are made of records other threads read as well, hence the atomic flag.
    std::shared_ptr<Map> share() const {
        own_.store(false, std::memory_order_relaxed);
        return map_;
    }

    std::shared_ptr<Map> map_;  // null: no entries
    // Whether map_ is this object's alone, so that it may be changed in place.
    mutable std::atomic<bool> own_{false};
};

}  // namespace vantra::specs
