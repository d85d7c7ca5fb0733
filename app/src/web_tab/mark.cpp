/*
 * Lets a reader mark words on a web page and stores what they mark. The script handed out by
 * page_script shows a small bar over a selection and posts the choice with a quote of the words
 * and a token. heard checks that message through posted_of, then stores a highlight with keep,
 * emits an ask event, or passes the words on as a thought. Highlights and thoughts run on the
 * blocking pool and answer with reply_script, whose token finds the entry waiting in the page. In
 * the other direction, draw_again and show_script send quotes for the page to paint or scroll to.
 */
#include "velk_terminal/web_tab/mark.hpp"

#include <utility>

#include "base/log.hpp"
#include "velk_terminal/web_tab/keep.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::web_tab::mark {
namespace {

namespace browsing = korvex::browsing;

constexpr std::string_view log_target = "velk_terminal::web_tab::mark";

// The first line makes a second run in the same page do nothing, since the listeners would
// otherwise be added twice. A passage is found again by its text: in "the cat sat, a cat ran", the
// quote "cat" with prefix "a " and suffix " ran" is sought as "a cat ran", found at 13, and 13 + 2
// gives the span 15 to 18. If the surroundings have changed, the first "cat", at 4, is taken
// instead. The C++ below calls __velkDraw, __velkShow and __velkKept by name, so a rename must be
// made on both sides.
constexpr std::string_view script = R"JS((() => {
  if (window.__velkDraw) return;
  const LIMIT = 2000, AROUND = 32;
  const TEXTS = {
    en: {hl: "Highlight", note: "Note", ask: "Ask", thought: "Thought", kept: "Kept as a thought",
         write: "Write a note…"},
    zh: {hl: "高亮", note: "批注", ask: "提问", thought: "随想", kept: "已记为随想", write: "写下你的批注…"},
    ja: {hl: "ハイライト", note: "メモ", ask: "質問", thought: "メモに残す", kept: "メモに残しました",
         write: "メモを書く…"},
  };
  const language = (navigator.language || "").toLowerCase();
  const words = language.startsWith("zh") ? TEXTS.zh : language.startsWith("ja") ? TEXTS.ja : TEXTS.en;

  const host = document.createElement("velk-marks");
  host.setAttribute("style", "all: initial; position: fixed; z-index: 2147483647; top: 0; left: 0;");
  const root = host.attachShadow({mode: "closed"});
  root.innerHTML = `<style>
    .pill { display: flex; gap: 2px; padding: 4px; border-radius: 10px; background: rgba(28,28,30,.92);
            box-shadow: 0 6px 24px rgba(0,0,0,.28); font: 13px -apple-system, "PingFang SC", sans-serif;
            position: fixed; white-space: nowrap; }
    button { all: unset; color: white; padding: 5px 10px; border-radius: 7px; cursor: default; }
    button:hover { background: rgba(255,255,255,.16); }
    .said { color: white; padding: 5px 10px; }
    input { all: unset; color: white; width: 240px; padding: 5px 8px; }
    [hidden] { display: none !important; }
  </style><div class="pill"><span class="do"></span><span class="said" hidden></span>
  <form hidden><input type="text"></form></div>`;
  const pill = root.querySelector(".pill"), group = root.querySelector(".do"), said = root.querySelector(".said");
  const form = root.querySelector("form"), field = root.querySelector("input");
  field.placeholder = words.write;
  for (const key of ["hl", "note", "ask", "thought"]) {
    const button = document.createElement("button");
    button.dataset.do = key;
    button.textContent = words[key];
    group.appendChild(button);
  }

  let chosen = null, token = 0;
  const pending = new Map();
  const post = (message) => {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkMark;
    if (handler) handler.postMessage(Object.assign({origin: location.origin}, message));
  };
  const pageText = () => {
    const holder = document.querySelector("article") || document.querySelector("main") || document.body;
    return holder ? (holder.innerText || "") : "";
  };
  const clearSelection = () => { const s = window.getSelection(); if (s) s.removeAllRanges(); };

  const show = (range) => {
    chosen = range.cloneRange();
    group.hidden = false; form.hidden = true; said.hidden = true; field.value = "";
    if (!host.isConnected) document.documentElement.appendChild(host);
    const r = range.getBoundingClientRect();
    const w = pill.getBoundingClientRect().width || 220;
    const left = Math.max(8, Math.min(window.innerWidth - w - 8, r.left + r.width / 2 - w / 2));
    const top = r.top > 48 ? r.top - 44 : r.bottom + 8;
    pill.style.left = left + "px";
    pill.style.top = top + "px";
  };
  const hide = () => { host.remove(); chosen = null; };

  const quoteOf = (range) => {
    const before = document.createRange();
    before.setStart(document.body, 0);
    before.setEnd(range.startContainer, range.startOffset);
    const after = document.createRange();
    after.setStart(range.endContainer, range.endOffset);
    after.setEnd(document.body, document.body.childNodes.length);
    return {exact: range.toString(), prefix: before.toString().slice(-AROUND),
            suffix: after.toString().slice(0, AROUND)};
  };

  const paint = (range) => {
    const common = range.commonAncestorContainer;
    const nodes = [];
    if (common.nodeType === Node.TEXT_NODE) {
      nodes.push(common);
    } else {
      const walker = document.createTreeWalker(common, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) if (range.intersectsNode(n)) nodes.push(n);
    }
    // Offsets first: splitting moves the range's own boundaries.
    const pieces = nodes.map((node) => [node, node === range.startContainer ? range.startOffset : 0,
                                        node === range.endContainer ? range.endOffset : node.length]);
    for (const [node, from, to] of pieces) {
      if (to <= from || node.data.slice(from, to).trim() === "") continue;
      const middle = node.splitText(from);
      middle.splitText(to - from);
      const mark = document.createElement("velk-mark");
      mark.setAttribute("style", "background: rgba(255, 214, 10, .45); color: inherit; border-radius: 2px;");
      middle.parentNode.replaceChild(mark, middle);
      mark.appendChild(middle);
    }
  };

  // The body's text nodes and where each starts in their joined text.
  const textOf = () => {
    const nodes = [], starts = [];
    let text = "";
    if (!document.body) return {nodes, starts, text};
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) { nodes.push(n); starts.push(text.length); text += n.data; }
    return {nodes, starts, text};
  };
  // Where a passage stands in the text: its surroundings where they still
  // match, else its words' first place; none when they are gone.
  const locate = (quote, text) => {
    const exact = (quote && quote.exact) || "";
    if (!exact) return null;
    const prefix = quote.prefix || "", suffix = quote.suffix || "";
    let at = text.indexOf(prefix + exact + suffix);
    at = at >= 0 ? at + prefix.length : text.indexOf(exact);
    return at < 0 ? null : [at, at + exact.length];
  };
  const rangeAt = ({nodes, starts}, [from, to]) => {
    // The last node starting at or before p.
    const point = (p) => {
      let low = 0, high = starts.length - 1, found = -1;
      while (low <= high) {
        const middle = (low + high) >> 1;
        if (starts[middle] <= p) { found = middle; low = middle + 1; } else { high = middle - 1; }
      }
      return found < 0 ? null : [nodes[found], p - starts[found]];
    };
    const start = point(from), end = point(to);
    if (!start || !end) return null;
    const range = document.createRange();
    range.setStart(start[0], start[1]);
    range.setEnd(end[0], end[1]);
    return range;
  };
  const find = (quote) => {
    const body = textOf();
    const place = locate(quote, body.text);
    return place ? rangeAt(body, place) : null;
  };

  const act = (what, note) => {
    if (!chosen) return null;
    const id = ++token;
    post({do: what, token: id, quote: quoteOf(chosen), note, url: location.href, title: document.title || "",
          text: pageText()});
    return id;
  };
  // Painted once stored, not before.
  const keep = (note) => {
    if (!chosen) return;
    const range = chosen.cloneRange();
    const id = act("highlight", note);
    pending.set(id, {kind: "highlight", range});
    clearSelection();
    hide();
  };

  // The text is read once and every passage placed in it before any is
  // painted: painting keeps the text, and the ranges follow its splits. A
  // passage touching one painted before it is found again instead, since
  // painting moves the text its range would start or end in.
  window.__velkDraw = (passages) => {
    const body = textOf();
    const placed = [];
    for (const passage of passages || []) {
      const quote = passage && passage.quote;
      const place = locate(quote, body.text);
      if (place) placed.push({quote, place, range: rangeAt(body, place)});
    }
    const painted = [];
    for (const {quote, place, range} of placed) {
      const apart = painted.every(([from, to]) => place[1] < from || place[0] > to);
      const chosen = apart ? range : find(quote);
      if (chosen) paint(chosen);
      painted.push(place);
    }
  };
  window.__velkShow = (quote) => {
    const range = find(quote);
    if (!range) return;
    const element = range.startContainer.parentElement;
    if (element) element.scrollIntoView({block: "center", behavior: "smooth"});
  };
  window.__velkKept = (id, stored) => {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (waiting.kind === "highlight") {
      if (stored) paint(waiting.range);
    } else if (stored && host.isConnected) {
      said.textContent = words.kept;
      said.hidden = false;
      window.setTimeout(hide, 1200);
    } else {
      hide();
    }
  };

  document.addEventListener("mouseup", (event) => {
    if (!event.isTrusted || event.composedPath().includes(host)) return;
    window.setTimeout(() => {
      const selection = window.getSelection();
      if (!selection || selection.isCollapsed || selection.rangeCount === 0) return;
      const chosenWords = selection.toString().trim();
      if (!chosenWords || chosenWords.length > LIMIT) return;
      show(selection.getRangeAt(0));
    }, 0);
  }, true);
  document.addEventListener("mousedown", (event) => {
    if (event.isTrusted && !event.composedPath().includes(host)) hide();
  }, true);
  root.addEventListener("click", (event) => {
    if (!event.isTrusted) return;
    const button = event.target.closest && event.target.closest("button");
    if (!button) return;
    switch (button.dataset.do) {
      case "hl": keep(""); break;
      case "note": group.hidden = true; form.hidden = false; field.focus(); break;
      case "ask": if (act("ask", "") !== null) hide(); break;
      case "thought": {
        const id = act("thought", "");
        if (id === null) break;
        pending.set(id, {kind: "thought"});
        group.hidden = true;
        said.textContent = "…";
        said.hidden = false;
        clearSelection();
        chosen = null;
        break;
      }
    }
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (event.isTrusted) keep(field.value);
  });
  for (const name of ["keydown", "keyup", "keypress"]) {
    field.addEventListener(name, (event) => {
      event.stopPropagation();
      if (name === "keydown" && event.key === "Escape") hide();
    });
  }
})();)JS";

// Token 7 stored gives "window.__velkKept && window.__velkKept(7, true)". The test before the call
// makes it do nothing in a document where the page script has not run, for instance after a
// navigation. Only a number and a literal enter the script, so nothing here needs escaping.
std::string reply_script(std::int64_t token, bool stored) {
    return "window.__velkKept && window.__velkKept(" + std::to_string(token) + ", " + (stored ? "true" : "false") +
           ")";
}

// Keeps a missing key apart from a wrong one. A missing required key gives nullopt and a missing
// optional key gives an empty string, but a value that is present and not a string gives nullopt
// in both cases. So a message with "note": null is refused, while one without "note" passes.
std::optional<std::string> text_or(const nlohmann::json& message, const char* key, bool required) {
    const auto found = message.find(key);
    // The explicit optional gives both arms of the conditional one type, and holds an empty
    // string, which callers can tell from nullopt.
    if (found == message.end()) return required ? std::nullopt : std::optional<std::string>(std::string());
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string_view page_script() { return script; }

// Accepts a message whole or not at all, so heard never works with a half-filled Posted. Keys it
// does not look for, such as the origin the page adds, are ignored. The value of "do" is only
// checked to be a string here; heard decides which words mean something.
std::optional<Posted> posted_of(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto what = text_or(message, "do", true);
    const auto url = text_or(message, "url", true);
    const auto note = text_or(message, "note", false);
    const auto title = text_or(message, "title", false);
    const auto text = text_or(message, "text", false);
    const auto quote = message.find("quote");
    if (!what || !url || !note || !title || !text || quote == message.end() || !quote->is_object())
        return std::nullopt;
    auto read = browsing::quote_from_json(*quote);
    if (!read) return std::nullopt;
    // Zero stands for no token. The page counts up before using a token, so its first is 1, and a
    // reply to 0 finds nothing pending there and changes nothing.
    std::int64_t token = 0;
    if (const auto found = message.find("token"); found != message.end()) {
        // A fraction such as 1.5 drops the message, as get would otherwise cut it to 1 and the
        // reply would reach another entry.
        if (!found->is_number_integer()) return std::nullopt;
        token = found->get<std::int64_t>();
    }
    return Posted{*what, token, std::move(*read), *note, *url, *title, *text};
}

// Stores the page first if it is not kept yet, then the passage on it, and returns the text of the
// first error met. It opens the database and may write the page's whole text, which is why heard
// calls it from a blocking worker.
std::expected<void, std::string> keep(const memory::Services& store, const Posted& posted) {
    // The posted fields go through to_keep as JSON text, and the page it returns is what gets
    // stored. The lookups and writes below must all use page->url rather than posted.url, or the
    // passage could be filed under an address that differs from its page's.
    const auto page = keep::to_keep(nlohmann::json{{"url", posted.url}, {"title", posted.title},
                                                    {"text", posted.text}}
                                        .dump());
    if (!page) return std::unexpected(page.error());
    auto db = store.open_rw();
    if (!db) return std::unexpected(db.error().message);
    // Read once, so a page kept because of its first highlight carries the same time as that
    // highlight.
    const std::int64_t now = store.now_s();
    auto kept = browsing::is_kept(*db, page->url);
    if (!kept) return std::unexpected(kept.error().message);
    // A second highlight on a kept page skips this step, so it adds a passage without writing the
    // page's stored text again.
    if (!*kept) {
        auto written = browsing::keep_page(*db, store.pages_dir, {page->url, page->title, page->text, now});
        if (!written) return std::unexpected(written.error().message);
    }
    auto marked = browsing::mark_passage(*db, page->url, posted.quote, posted.note, now);
    if (!marked) return std::unexpected(marked.error().message);
    return {};
}

// Acts on one message from the page. Something posted_of refuses, or a "do" value not handled
// below, ends without an event, a write or a reply.
void heard(const Services& services, const nlohmann::json& message) {
    auto posted = posted_of(message);
    if (!posted) return;
    // Highlights are handled before the trimming below because their quote must stay as selected.
    // With prefix "a ", exact "cat " and suffix "ran", the page searches for "a cat ran"; a
    // trimmed quote would make it "a catran" and miss.
    if (posted->what == "highlight") {
        // The worker can run after heard has returned, so the message is moved in and the store
        // and callbacks are copied. Capturing services or posted by reference would leave them
        // dangling.
        services.blocking.spawn([posted = std::move(*posted), store = services.store, emit = services.emit,
                                 reply = services.run_in_world] {
            const auto kept = keep(store, posted);
            if (kept) emit("web-marked", posted.url);
            else base::log::warn(log_target, "[web] a passage was not kept: {}", kept.error());
            // Sent on failure as well as success, because the page holds the selected range under
            // this token until it is answered. True paints the range; false lets it go unpainted.
            reply(reply_script(posted.token, kept.has_value()));
        });
        return;
    }
    // Questions and thoughts need only the words, so the spaces around them are dropped, and a
    // quote of nothing but spaces stops here.
    const std::string exact = velk_text::trim_space(posted->quote.exact);
    if (exact.empty()) return;
    if (posted->what == "ask") {
        // Emitted at once on the calling thread with no store work. No reply follows: the page
        // closes its bar itself after asking and keeps nothing pending for this token.
        services.emit("web-ask-passage", nlohmann::ordered_json{{"url", posted->url}, {"exact", exact}});
    } else if (posted->what == "thought") {
        // Takes just the values the worker needs, by value for the same lifetime reason as above.
        // The reply makes the page show its kept message for 1200 ms, or close the bar when the
        // thought was not stored.
        services.blocking.spawn([token = posted->token, url = posted->url, exact, thought = services.thought,
                                 reply = services.run_in_world] {
            const auto kept = thought(exact, url);
            if (!kept) base::log::warn(log_target, "[web] a passage was not kept as a thought: {}", kept.error());
            reply(reply_script(token, kept.has_value()));
        });
    }
}

// Paints the stored passages of a page again. The database is read on the calling thread, unlike
// in heard. When it cannot be opened or read, or holds no passages for the address, no script is
// run and the page stays unpainted.
void draw_again(const memory::Services& store, std::string_view url,
                const std::function<void(std::string script)>& run_in_world) {
    auto db = store.open_rw();
    if (!db) return;
    const auto passages = browsing::passages_of(*db, url);
    if (!passages || passages->empty()) return;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& passage : *passages) list.push_back(browsing::to_json(passage));
    // JSON from dump is also a JavaScript array literal, with quotes and line breaks inside the
    // passages escaped, so it can stand directly as the argument. Joining the raw text instead
    // would let a quote mark in a passage end the string early.
    run_in_world("window.__velkDraw && window.__velkDraw(" + list.dump() + ")");
}

// Makes the script that scrolls to a passage. The page looks the quote up just as it does for
// painting, so a quote whose words are gone leaves the scroll position alone.
std::string show_script(const browsing::Quote& quote) {
    return "window.__velkShow && window.__velkShow(" + browsing::to_json(quote).dump() + ")";
}

}  // namespace velk_terminal::web_tab::mark
