// Reading a selection from its owner and owning one: what the user's
// clipboard holds, saved whole or not at all, and the forms Quorl serves,
// large ones in INCR parts.
#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "inject/x11_desk_impl.hpp"

namespace quorl::inject::x11 {
namespace {

// Forms no owner hands over as bytes: they ask for work or describe the
// selection itself.
bool special_target(const Atoms& a, xcb_atom_t target) {
  return target == XCB_ATOM_NONE || target == a.targets || target == a.multiple ||
         target == a.timestamp || target == a.save_targets || target == a.del ||
         target == a.insert_selection || target == a.insert_property;
}

}  // namespace

// The text in the forms that text readers ask for.
ClipContent text_forms(const Atoms& a, const std::u32string& points) {
  const std::string utf8 = text::encode_utf8(points);
  ClipContent content;
  content.owned = true;
  for (const xcb_atom_t target : {a.utf8, a.plain_utf8, a.text}) {
    content.forms.push_back({target, a.utf8, 8, utf8});
  }
  const bool latin1 =
      std::all_of(points.begin(), points.end(), [](char32_t c) { return c < 0x100; });
  if (latin1) {
    std::string bytes;
    for (const char32_t c : points) bytes.push_back(static_cast<char>(c));
    content.forms.push_back({XCB_ATOM_STRING, XCB_ATOM_STRING, 8, bytes});
  }
  const bool ascii = std::all_of(points.begin(), points.end(), [](char32_t c) { return c < 0x80; });
  if (ascii) content.forms.push_back({a.plain, a.plain, 8, utf8});
  return content;
}

// A whole property of our window, deleted after reading; none when larger
// than `limit` (`big` set) or missing. `deleted_at`: the sequence number
// of the request that deleted it.
std::optional<Desk::Impl::Read> Desk::Impl::take_property(xcb_atom_t property, std::size_t limit,
                                                          bool& big, std::uint16_t* deleted_at) {
  auto head = reply(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  if (!head || head->type == XCB_ATOM_NONE) return std::nullopt;
  if (head->bytes_after > limit) {
    big = true;
    xcb_delete_property(c_, window_, property);
    return std::nullopt;
  }
  const std::uint32_t words = (head->bytes_after + 3) / 4;
  const auto cookie =
      xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
  if (deleted_at != nullptr) *deleted_at = static_cast<std::uint16_t>(cookie.sequence);
  auto got = reply(xcb_get_property_reply(c_, cookie, nullptr));
  if (!got) return std::nullopt;
  Read out;
  out.type = got->type;
  out.format = got->format;
  const auto* data = static_cast<const char*>(xcb_get_property_value(got.get()));
  // The length is in bytes, whatever the format.
  out.bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(got.get())));
  return out;
}

// The selection converted to `target` by its owner. None when the owner
// refused, sent more than `limit` bytes (`big`), or had not handed all of
// it over by the deadline (`silent`).
std::optional<Desk::Impl::Read> Desk::Impl::convert(xcb_atom_t selection, xcb_atom_t target,
                                                    xcb_timestamp_t time, std::size_t limit,
                                                    Clock::time_point deadline, bool& big,
                                                    bool& silent) {
  xcb_delete_property(c_, window_, a_.transfer);
  notifies_.clear();
  own_changes_.clear();
  xcb_convert_selection(c_, window_, selection, target, a_.transfer, time);
  xcb_flush(c_);
  if (!pump([&] { return notified(selection, target).has_value(); }, deadline)) {
    silent = true;
    return std::nullopt;
  }
  const auto note = *notified(selection, target);
  if (note.property == XCB_ATOM_NONE) return std::nullopt;
  std::uint16_t deleted_at = 0;
  auto first = take_property(note.property, limit, big, &deleted_at);
  if (!first || first->type != a_.incr) return first;

  // In parts: each one is written once we deleted the one before (the
  // header among them); an empty part ends it.
  // A part is a new value set after our deletion of the one before: the
  // events carry the sequence number of our last request the server had
  // handled, so changes from before it (an earlier conversion's) are told
  // apart.
  Read whole;
  bool typed = false;
  const auto next_part = [&] {
    while (!own_changes_.empty()) {
      const auto change = own_changes_.front();
      own_changes_.pop_front();
      const auto since = static_cast<std::uint16_t>(change.sequence - deleted_at);
      if (change.atom == note.property && change.state == XCB_PROPERTY_NEW_VALUE &&
          since < 0x8000) {
        return true;
      }
    }
    return false;
  };
  while (true) {
    if (!pump(next_part, deadline)) {
      silent = true;
      return std::nullopt;
    }
    auto part = take_property(note.property, limit - whole.bytes.size(), big, &deleted_at);
    if (big) return std::nullopt;
    // The empty last part may leave no property behind at all.
    if (!part) return whole;
    if (!typed) {
      whole.type = part->type;
      whole.format = part->format;
      typed = true;
    }
    if (part->bytes.empty()) return whole;
    whole.bytes += part->bytes;
    if (whole.bytes.size() > limit) {
      big = true;
      return std::nullopt;
    }
  }
}

std::string Desk::Impl::atom_name(xcb_atom_t atom) {
  auto got = reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
  if (!got) return std::to_string(atom);
  return std::string(xcb_get_atom_name_name(got.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(got.get())));
}

// Every form the selection's owner offers, all of them read within one
// deadline and one byte budget for the whole save, INCR transfers
// included. None when they were not all read (the owner would not say
// what it holds, stopped answering, was too slow, or holds more than the
// budget), or when Quorl quits meanwhile: a selection that would not come
// back whole is left with its owner, and the text is typed instead.
std::optional<SavedClip> Desk::Impl::save(xcb_atom_t selection) {
  if (selection == a_.clipboard && owner_) return content_;
  if (selection == XCB_ATOM_PRIMARY && primary_.owner) return primary_.content;
  auto owner =
      reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
  if (!owner) return std::nullopt;
  if (owner->owner == XCB_NONE) return std::make_shared<ClipContent>();
  const auto deadline = Clock::now() + timings_.save_limit;
  const Abortable abortable(abortable_);
  const std::string name = selection == a_.clipboard ? "clipboard" : "primary selection";
  const xcb_timestamp_t time = timestamp();
  bool big = false;
  bool silent = false;
  auto list = convert(selection, a_.targets, time, timings_.save_budget, deadline, big, silent);
  if (!list || list->format != 32) {
    QLOG_WARN(kLog, "The {}'s owner did not list what it holds{}", name,
              quitting_ ? " before Quorl quit" : "");
    return std::nullopt;
  }
  std::vector<xcb_atom_t> targets(list->bytes.size() / 4);
  std::memcpy(targets.data(), list->bytes.data(), targets.size() * 4);
  auto saved = std::make_shared<ClipContent>();
  saved->owned = true;
  std::size_t kept = list->bytes.size();
  std::set<xcb_atom_t> seen;
  for (const xcb_atom_t target : targets) {
    if (special_target(a_, target) || !seen.insert(target).second) continue;
    auto form =
        convert(selection, target, time, timings_.save_budget - kept, deadline, big, silent);
    if (form) {
      kept += form->bytes.size();
      saved->forms.push_back({target, form->type, form->format, std::move(form->bytes)});
    } else if (big) {
      QLOG_WARN(kLog, "The {} holds more than {} bytes: it stays with its owner", name,
                timings_.save_budget);
      return std::nullopt;
    } else if (silent) {
      if (quitting_) return std::nullopt;
      QLOG_WARN(kLog,
                "The {}'s owner did not hand over all it holds within {} ms ({} of {} forms): "
                "it stays with its owner",
                name, timings_.save_limit.count(), saved->forms.size(), seen.size());
      return std::nullopt;
    }
  }
  QLOG_DEBUG(kLog, "{} saved: {} forms, {} bytes", name, saved->forms.size(), kept);
  return saved;
}

bool Desk::Impl::own(xcb_atom_t selection, SavedClip content) {
  const xcb_timestamp_t time = timestamp();
  xcb_set_selection_owner(c_, window_, selection, time);
  auto owner =
      reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
  if (!owner || owner->owner != window_) return false;
  if (selection == XCB_ATOM_PRIMARY) {
    primary_ = {true, time, std::move(content)};
    return true;
  }
  owner_ = true;
  since_ = time;
  content_ = std::move(content);
  return true;
}

// PRIMARY after a paste that owned it: what it held goes back, unless
// someone else has taken it meanwhile; it had no owner: it has none again.
void Desk::Impl::put_back_primary(const SavedClip& saved) {
  if (!primary_.owner) return;
  if (saved->owned) {
    primary_.content = saved;
    return;
  }
  xcb_set_selection_owner(c_, XCB_NONE, XCB_ATOM_PRIMARY, primary_.since);
  xcb_flush(c_);
  primary_ = {};
}

// The pasting window's time is over (`force`: at once, for the next job).
void Desk::Impl::end_linger(bool force) {
  if (!linger_ || (!force && Clock::now() < linger_->until)) return;
  const bool release = linger_->release;
  linger_.reset();
  if (release && owner_ && c_ != nullptr) {
    xcb_set_selection_owner(c_, XCB_NONE, a_.clipboard, since_);
    xcb_flush(c_);
    owner_ = false;
    content_ = std::make_shared<ClipContent>();
  }
}

// What the clipboard held before goes back, unless someone else has taken
// it meanwhile: theirs wins.
void Desk::Impl::put_back(const SavedClip& saved) {
  if (!owner_) return;
  if (saved->owned) {
    content_ = saved;
    return;
  }
  // It had no owner: it has none again.
  xcb_set_selection_owner(c_, XCB_NONE, a_.clipboard, since_);
  xcb_flush(c_);
  owner_ = false;
  content_ = std::make_shared<ClipContent>();
}

void Desk::Impl::write(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                       std::uint8_t format, const char* data, std::size_t bytes) {
  const std::size_t unit = std::max<std::size_t>(format / 8, 1);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, format,
                      static_cast<std::uint32_t>(bytes / unit), data);
}

// Puts one form on the requestor's property; false when it is not given.
bool Desk::Impl::put(const ClipContent& content, xcb_window_t requestor, xcb_atom_t target,
                     xcb_atom_t property, bool allowed) {
  if (!allowed) return false;
  if (target == a_.targets) {
    std::vector<xcb_atom_t> list{a_.targets, a_.timestamp, a_.multiple};
    for (const auto& form : content.forms) list.push_back(form.target);
    write(requestor, property, XCB_ATOM_ATOM, 32, reinterpret_cast<const char*>(list.data()),
          list.size() * 4);
    return true;
  }
  if (target == a_.timestamp) {
    const std::uint32_t time = &content == primary_.content.get() ? primary_.since : since_;
    write(requestor, property, XCB_ATOM_INTEGER, 32, reinterpret_cast<const char*>(&time), 4);
    return true;
  }
  const auto form = std::find_if(content.forms.begin(), content.forms.end(),
                                 [&](const ClipForm& f) { return f.target == target; });
  if (form == content.forms.end()) return false;
  const bool counts = paste_client_.has_value();
  if (form->bytes.size() <= kChunk) {
    // Its delete of the property, the requestor's sign that it has read the
    // text, must not pass before it is listened for.
    if (counts) {
      watch_properties(requestor);
      fetching_.emplace_back(requestor, property);
    }
    write(requestor, property, form->type, form->format, form->bytes.data(), form->bytes.size());
    if (counts) ++served_;
    return true;
  }
  // In parts, as the requestor deletes each one.
  watch_properties(requestor);
  const auto size = static_cast<std::uint32_t>(form->bytes.size());
  write(requestor, property, a_.incr, 32, reinterpret_cast<const char*>(&size), 4);
  outgoing_.push_back(
      {requestor, property, form->type, form->format, form->bytes, 0, false, counts, Clock::now()});
  return true;
}

void Desk::Impl::continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
  const auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
    return o.requestor == requestor && o.property == property;
  });
  if (it == outgoing_.end()) return;
  if (it->ended) {
    // The closing empty part read: the requestor has the whole text.
    if (it->counts) ++fetched_;
    outgoing_.erase(it);
    return;
  }
  const std::size_t part = std::min(kChunk, it->data.size() - it->offset);
  write(requestor, property, it->type, it->format, it->data.data() + it->offset, part);
  it->offset += part;
  it->touched = Clock::now();
  if (part == 0) {
    it->ended = true;
    if (it->counts) ++served_;
  }
  xcb_flush(c_);
}

void Desk::Impl::watch_properties(xcb_window_t requestor) {
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
}

// A property of another client's window was deleted: the next part of a
// transfer is due, or the paste's text has been read.
void Desk::Impl::note_deleted(xcb_window_t requestor, xcb_atom_t property) {
  const auto fetch = std::find(fetching_.begin(), fetching_.end(), std::pair{requestor, property});
  if (fetch != fetching_.end()) {
    fetching_.erase(fetch);
    ++fetched_;
    return;
  }
  continue_transfer(requestor, property);
}

void Desk::Impl::drop_stale_transfers() {
  std::erase_if(outgoing_,
                [](const Outgoing& o) { return Clock::now() - o.touched > kStaleTransfer; });
}

void Desk::Impl::serve(const xcb_selection_request_event_t& request) {
  const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
  bool given = false;
  const bool clipboard = request.selection == a_.clipboard;
  const bool held = clipboard ? owner_ : request.selection == XCB_ATOM_PRIMARY && primary_.owner;
  const xcb_timestamp_t since = clipboard ? since_ : primary_.since;
  const bool ours = held && request.owner == window_ &&
                    (request.time == XCB_CURRENT_TIME || request.time >= since);
  // While a paste waits for its window, only that window gets the text;
  // a paste given up gives nobody anything until the text is typed.
  bool late = false;
  if (refused_ && client_of(request.requestor) == refused_->client) {
    late = Clock::now() < refused_->until;
    if (late) refused_->until = Clock::now() + timings_.paste_quiet;
  }
  const bool allowed = ours && !refusing_ && !late &&
                       (!paste_client_ || client_of(request.requestor) == *paste_client_);
  const ClipContent* content = clipboard ? content_.get() : primary_.content.get();
  if (clipboard && linger_ && client_of(request.requestor) == linger_->client) {
    content = linger_->text.get();
    linger_->until = std::max(linger_->until, Clock::now() + timings_.paste_quiet);
  }
  if (ours && request.target == a_.multiple) {
    given = serve_multiple(*content, request.requestor, property, allowed);
  } else if (ours) {
    given = put(*content, request.requestor, request.target, property, allowed);
  }
  xcb_selection_notify_event_t note{};
  note.response_type = XCB_SELECTION_NOTIFY;
  note.time = request.time;
  note.requestor = request.requestor;
  note.selection = request.selection;
  note.target = request.target;
  note.property = given ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&note));
  xcb_flush(c_);
}

// MULTIPLE: the requestor's property lists (target, property) pairs; each
// one not given is set to None in it.
bool Desk::Impl::serve_multiple(const ClipContent& content, xcb_window_t requestor,
                                xcb_atom_t property, bool allowed) {
  auto got = reply(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, requestor, property, a_.atom_pair, 0, 1024), nullptr));
  if (!got || got->format != 32) return false;
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(got.get())) / 4;
  std::vector<xcb_atom_t> pairs(count);
  std::memcpy(pairs.data(), xcb_get_property_value(got.get()), count * 4);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!put(content, requestor, pairs[i], pairs[i + 1], allowed)) pairs[i + 1] = XCB_ATOM_NONE;
  }
  write(requestor, property, a_.atom_pair, 32, reinterpret_cast<const char*>(pairs.data()),
        pairs.size() * 4);
  return true;
}

}  // namespace quorl::inject::x11
