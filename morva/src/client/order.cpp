/*
 * Puts each chat's messages into sequence order and keeps the point a later session resumes from.
 * Updates enter through page or apply, fetched entries through fill and chat summaries through
 * reload. New entries are parked in a chat's ahead map by hold, and release then turns the run
 * that follows chat.seq into events. What stays parked marks a gap, which holes reports once it
 * has lasted long enough.
 */
#include "morva/client/order.hpp"

#include <algorithm>

namespace morva::client {

// With chat.seq 4 and entries 3, 5, 6 and 9 held, 3 is dropped, 5 and 6 go out, chat.seq becomes 6
// and 9 stays behind the gap.
void release(Chat& chat, Instant now, std::vector<Event>& out) {
    while (!chat.ahead.empty()) {
        auto lowest = chat.ahead.begin();
        const std::uint64_t seq = lowest->first;
        if (seq > chat.seq + 1) break;  // a gap lies below it
        if (seq == chat.seq + 1) {
            chat.seq = seq;
            out.push_back(Event{Event::Message{std::move(lowest->second.entry)}});
        }
        // Also reached by entries at or below chat.seq, left behind when a summary raised it; they
        // go without an event.
        chat.ahead.erase(lowest);
    }
    if (chat.ahead.empty()) {
        chat.gap_since.reset();
    } else if (!chat.gap_since) {
        // Set only once: later arrivals, or a stop at a further gap, do not restart the wait that
        // holes measures.
        chat.gap_since = now;
    }
}

// With chat.seq 4 and 9 the lowest held, 5 to 8 are missing, so 4. The comparison keeps the
// unsigned subtraction from wrapping.
std::uint64_t missing(const Chat& chat) {
    if (chat.ahead.empty()) return 0;
    const std::uint64_t lowest = chat.ahead.begin()->first;
    return lowest > chat.seq ? lowest - chat.seq - 1 : 0;
}

Sync::Sync(const Resume& from) : pts_(from.pts) {
    for (const auto& [chat_id, seq] : from.seqs) chats_[chat_id].seq = seq;
}

// Adds a default Chat for an unknown id, where chat() gives null.
Chat& Sync::chat_of(std::string_view chat_id) {
    auto found = chats_.find(std::string(chat_id));
    if (found != chats_.end()) return found->second;
    return chats_.emplace(std::string(chat_id), Chat{}).first->second;
}

const Chat* Sync::chat(std::string_view chat_id) const {
    const auto found = chats_.find(std::string(chat_id));
    return found == chats_.end() ? nullptr : &found->second;
}

// The first entry held for a seq stays: a repeat must not replace what may
// already be counted on (its pts marks the resume point).
void Sync::hold(Chat& chat, v0::Entry entry, std::uint64_t pts) {
    if (entry.seq <= chat.seq) return;
    // Read out first, because entry is moved from in the call below.
    const std::uint64_t seq = entry.seq;
    chat.ahead.try_emplace(seq, Held{std::move(entry), pts});
}

std::vector<Event> Sync::apply(const v0::Update& update, Instant now) {
    // Not compared with the old value, so callers must pass only updates above pts_, as page and
    // Session::on_update do.
    pts_ = update.pts;
    std::vector<Event> events;
    const auto& kind = update.kind;
    using Case = v0::Update::Kind::Case;
    switch (kind.which()) {
        case Case::none:
            break;
        case Case::new_message:
            if (const auto& entry = kind.new_message()->entry) {
                Chat& chat = chat_of(entry->stream_id);
                hold(chat, *entry, update.pts);
                // May give no event, when the message waits behind a gap, or several, when it
                // closes one.
                release(chat, now, events);
            }
            break;
        case Case::read_up_to: {
            const auto& read = *kind.read_up_to();
            events.push_back(Event{Event::ReadUpTo{read.chat_id, read.member_id, read.seq}});
            break;
        }
        case Case::chat_created:
            if (const auto& summary = kind.chat_created()->chat) {
                Chat& chat = chat_of(summary->chat_id);
                chat.seq = std::max(chat.seq, summary->last_seq);
                // Goes in before release, so the chat is announced ahead of held messages that
                // follow its last_seq.
                events.push_back(Event{Event::ChatCreated{*summary}});
                release(chat, now, events);
            }
            break;
        case Case::contact_added:
            if (const auto& contact = kind.contact_added()->contact) {
                events.push_back(Event{Event::ContactAdded{*contact}});
            }
            break;
        case Case::contact_removed:
            events.push_back(Event{Event::ContactRemoved{kind.contact_removed()->account_id}});
            break;
        case Case::blocked:
            events.push_back(Event{Event::Blocked{*kind.blocked()}});
            break;
        case Case::unblocked:
            events.push_back(Event{Event::Unblocked{kind.unblocked()->account_id}});
            break;
        case Case::chat_state_changed: {
            const auto& changed = *kind.chat_state_changed();
            events.push_back(Event{Event::ChatStateChanged{changed.chat_id, changed.state.value_or(v0::ChatState{})}});
            break;
        }
        case Case::message_edited:
            if (const auto& entry = kind.message_edited()->entry) {
                // Edits and redactions are not ordered by seq: they go out at once, even for a
                // message still held.
                events.push_back(Event{Event::MessageEdited{*entry}});
            }
            break;
        case Case::message_redacted: {
            const auto& redacted = *kind.message_redacted();
            events.push_back(Event{Event::MessageRedacted{redacted.chat_id, redacted.seq}});
            break;
        }
        case Case::device_signed_in:
            if (const auto& device = kind.device_signed_in()->device) {
                events.push_back(Event{Event::DeviceSignedIn{*device}});
            }
            break;
    }
    return events;
}

// Only a rising pts is asked for, not a consecutive one: from pts_ 10, updates 9, 11, 11 and 14
// lead to 11 and 14 being applied once each.
Sync::Page Sync::page(const v0::Updates& answer, Instant now) {
    Page page{.events = {}, .more = answer.more};
    for (const auto& update : answer.updates) {
        if (update.pts <= pts_) continue;  // repeated or late
        auto events = apply(update, now);
        std::move(events.begin(), events.end(), std::back_inserter(page.events));
    }
    return page;
}

std::vector<Event> Sync::fill(std::string_view chat_id, const std::vector<v0::Entry>& entries, Instant now) {
    Chat& chat = chat_of(chat_id);
    for (const auto& entry : entries) {
        // The pts of 0 tells state() that this entry did not come from an update. Entries may be
        // in any order, since release runs after all are held.
        if (entry.stream_id == chat_id) hold(chat, entry, 0);
    }
    std::vector<Event> events;
    release(chat, now, events);
    return events;
}

std::vector<Event> Sync::reload(const std::vector<v0::ChatSummary>& chats, Instant now) {
    std::vector<Event> events;
    for (const auto& summary : chats) {
        Chat& chat = chat_of(summary.chat_id);
        // Never lowers seq, so a stale summary cannot cause messages to be emitted twice.
        chat.seq = std::max(chat.seq, summary.last_seq);
        release(chat, now, events);
    }
    return events;
}

std::vector<Hole> Sync::holes(Instant now, Duration grace) const {
    std::vector<Hole> holes;
    for (const auto& [chat_id, chat] : chats_) {
        if (!chat.gap_since || chat.ahead.empty()) continue;
        // A clock that went backwards counts as no time passed.
        const Duration waited = std::max(now - *chat.gap_since, Duration::zero());
        if (waited < grace) continue;
        // Capped while still 64 bits wide, since narrowing a huge count first could wrap it. With
        // chat.seq 4 and 9 held, the hole is seq 9, limit 4.
        const std::uint64_t limit = std::min<std::uint64_t>(missing(chat), max_hole_limit);
        holes.push_back(Hole{chat_id, chat.ahead.begin()->first, static_cast<std::uint32_t>(limit)});
    }
    // std::string compares bytes as unsigned chars, a prefix first.
    std::stable_sort(holes.begin(), holes.end(),
                     [](const Hole& a, const Hole& b) { return a.chat_id < b.chat_id; });
    return holes;
}

Resume Sync::state() const {
    Resume resume;
    std::optional<std::uint64_t> oldest_held;
    for (const auto& [chat_id, chat] : chats_) {
        resume.seqs.emplace(chat_id, chat.seq);
        for (const auto& [seq, held] : chat.ahead) {
            if (held.pts != 0) oldest_held = std::min(oldest_held.value_or(held.pts), held.pts);
        }
    }
    // Held entries are not part of the Resume, so it points just below the oldest: with pts_ 20
    // and held pts 15 and 18, it is 14. Messages already released are then dropped by hold, but
    // other updates from 15 on yield their events again.
    resume.pts = oldest_held ? *oldest_held - 1 : pts_;
    return resume;
}

// A lower pts changes nothing; the result is the value now in force.
std::uint64_t Sync::advance_to(std::uint64_t pts) {
    pts_ = std::max(pts_, pts);
    return pts_;
}

}  // namespace morva::client
