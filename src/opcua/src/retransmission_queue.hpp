#pragma once
// The notification messages a subscription keeps for Republish until the client acknowledges
// them. A client that never acknowledges would otherwise hold its last messages forever, and
// with many items a message runs to megabytes: every queue of the server draws on one byte
// budget, and a queue over it lets its own oldest messages go (the newest always stays).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "opcua/messages.hpp"

namespace opcua::detail {

class RetransmissionQueue {
  public:
    // The bytes that every queue of the server holds, against their common limit.
    struct Budget {
        std::atomic<std::size_t> used{0};
        std::size_t limit = 0;
    };

    // At most this many messages, whatever the budget.
    static constexpr std::size_t max_depth = 16;

    RetransmissionQueue() = default;
    explicit RetransmissionQueue(Budget& budget) : budget_(&budget) {}
    RetransmissionQueue(RetransmissionQueue&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          messages_(std::move(other.messages_)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    RetransmissionQueue& operator=(RetransmissionQueue&& other) noexcept {
        if (this != &other) {
            clear();
            budget_ = std::exchange(other.budget_, nullptr);
            messages_ = std::move(other.messages_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    RetransmissionQueue(const RetransmissionQueue&) = delete;
    RetransmissionQueue& operator=(const RetransmissionQueue&) = delete;
    ~RetransmissionQueue() { clear(); }

    void push(NotificationMessage message) {
        auto bytes = size_of(message);
        messages_.push_back({std::move(message), bytes});
        bytes_ += bytes;
        if (budget_)
            budget_->used += bytes;
        while (messages_.size() > max_depth ||
               (messages_.size() > 1 && budget_ && budget_->used > budget_->limit)) {
            pop_front();
        }
    }

    // False when no message has this sequence number.
    bool acknowledge(uint32_t sequence_number) {
        auto found = std::find_if(messages_.begin(), messages_.end(), [&](const auto& kept) {
            return kept.message.sequence_number == sequence_number;
        });
        if (found == messages_.end())
            return false;
        give_back(found->bytes);
        messages_.erase(found);
        return true;
    }

    const NotificationMessage* find(uint32_t sequence_number) const {
        for (const auto& kept : messages_) {
            if (kept.message.sequence_number == sequence_number)
                return &kept.message;
        }
        return nullptr;
    }

    std::vector<uint32_t> sequence_numbers() const {
        std::vector<uint32_t> numbers;
        numbers.reserve(messages_.size());
        for (const auto& kept : messages_)
            numbers.push_back(kept.message.sequence_number);
        return numbers;
    }

    void clear() {
        give_back(bytes_);
        messages_.clear();
    }

  private:
    struct Kept {
        NotificationMessage message;
        std::size_t bytes = 0;
    };

    // The encoded bodies are what a message holds; the rest is a few words.
    static std::size_t size_of(const NotificationMessage& message) {
        std::size_t bytes = sizeof(Kept);
        for (const auto& data : message.notification_data)
            bytes += sizeof(data) + data.body.data.size();
        return bytes;
    }

    void pop_front() {
        give_back(messages_.front().bytes);
        messages_.pop_front();
    }

    void give_back(std::size_t bytes) {
        bytes_ -= bytes;
        if (budget_)
            budget_->used -= bytes;
    }

    Budget* budget_ = nullptr;
    std::deque<Kept> messages_;
    std::size_t bytes_ = 0;
};

}  // namespace opcua::detail
