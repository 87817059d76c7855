/*
 * Holds the domain list, its counter and its listener under one mutex. SetItems swaps the list
 * under the lock and calls the listener only after the lock is released, passing a copy of the new
 * items.
 */
#include "delivery/DomainListModel.h"

namespace qv {

std::vector<std::string> DomainListModel::Items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

void DomainListModel::SetItems(std::vector<std::string> items) {
    Listener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items == items_) return;
        items_ = std::move(items);
        listener = listener_;
        // The stored items are copied back, so the listener reads a snapshot that a later SetItems
        // on another thread cannot change.
        items = items_;
    }
    if (listener) listener(items);
}

int DomainListModel::Tag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tag_;
}

void DomainListModel::SetTag(int tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    tag_ = tag;
}

int DomainListModel::IncrementTag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++tag_;
}

void DomainListModel::SetListener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace qv
