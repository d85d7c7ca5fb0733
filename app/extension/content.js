// Velk's extension, page side: finds the page's sign-in form, fills the
// login the person chose in the popup, and offers to save one they signed in
// with. It runs only on pages whose connection protects what is typed: https,
// or http on this computer itself.

(() => {
  function fillable(location) {
    if (location.protocol === "https:") return true;
    if (location.protocol !== "http:") return false;
    const host = location.hostname;
    return host === "localhost" || host === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
  }
  if (window.top !== window || !fillable(window.location)) return;

  const TEXT_TYPES = new Set(["text", "email", "tel", ""]);

  function shown(input) {
    return !input.disabled && input.type !== "hidden" && input.getClientRects().length > 0;
  }

  // A sign-in form holds exactly one password field; two or more are a
  // sign-up or a password change, which a saved login must not go into.
  function signInForms() {
    const forms = [];
    for (const form of document.forms) {
      const inputs = [...form.elements].filter((e) => e instanceof HTMLInputElement && shown(e));
      const passwords = inputs.filter((e) => e.type === "password");
      if (passwords.length !== 1) continue;
      const before = inputs.slice(0, inputs.indexOf(passwords[0]));
      const username = before.reverse().find((e) => TEXT_TYPES.has(e.type)) ?? null;
      forms.push({ form, username, password: passwords[0] });
    }
    return forms;
  }

  // Through the input's own value setter, so pages that watch their fields
  // (frameworks keep their own copy) see the change as if it were typed.
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  function put(input, value) {
    input.focus();
    setValue.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }

  const toBackground = (message) => chrome.runtime.sendMessage(message);

  async function fill(entry) {
    const [target] = signInForms();
    if (!target) return { ok: false, status: 0, error: "No sign-in form on this page." };
    const answer = await toBackground({ type: "fill", entry });
    if (!answer?.ok) return answer;
    if (target.username) put(target.username, answer.body.username ?? "");
    put(target.password, answer.body.password ?? "");
    return { ok: true, status: answer.status };
  }

  chrome.runtime.onMessage.addListener((message, sender, reply) => {
    if (sender.id !== chrome.runtime.id) return false;
    if (message?.type === "matches") {
      if (signInForms().length === 0) {
        reply({ forms: 0 });
        return false;
      }
      toBackground({ type: "match" }).then((answer) => reply({ forms: signInForms().length, answer }));
      return true;
    }
    if (message?.type === "fill") {
      fill(message.entry).then(reply);
      return true;
    }
    return false;
  });

  // A submitted sign-in is remembered by the background for the next page.
  document.addEventListener("submit", (event) => {
    const found = signInForms().find((f) => f.form === event.target);
    if (!found || !found.password.value) return;
    toBackground({ type: "signed-in", username: found.username?.value ?? "", password: found.password.value });
  }, true);

  // The offer to save, built from text nodes only: a username is never markup.
  function offerSave(username) {
    const bar = document.createElement("div");
    bar.setAttribute("role", "dialog");
    bar.setAttribute("aria-label", "Save in Velk");
    bar.style.cssText = "position:fixed;top:12px;right:12px;z-index:2147483647;background:#fff;color:#1d1d1f;"
      + "border:1px solid #c7c7cc;border-radius:8px;padding:10px 12px;font:13px system-ui,sans-serif;"
      + "box-shadow:0 4px 16px rgba(0,0,0,.15);max-width:320px";
    const text = document.createElement("p");
    text.style.margin = "0 0 8px";
    text.textContent = `Save the login for ${username || "this site"} in Velk?`;
    const save = document.createElement("button");
    save.textContent = "Save";
    const later = document.createElement("button");
    later.textContent = "Not now";
    later.style.marginLeft = "8px";
    later.addEventListener("click", () => {
      toBackground({ type: "no-save" });
      bar.remove();
    });
    save.addEventListener("click", async () => {
      save.disabled = later.disabled = true;
      const answer = await toBackground({ type: "save" });
      text.textContent = answer?.status === 201 ? "Saved in Velk."
        : answer?.status === 409 ? "Velk already holds this login." : saveFailure(answer);
      save.remove();
      later.remove();
      setTimeout(() => bar.remove(), 4000);
    });
    bar.append(text, save, later);
    document.documentElement.append(bar);
  }

  function saveFailure(answer) {
    if (answer?.status === 423) return "The vault is locked. Unlock it in Velk Terminal, then save again.";
    return answer?.error || "Velk did not save it.";
  }

  toBackground({ type: "offer" }).then((offer) => {
    if (offer && signInForms().length === 0) offerSave(offer.username);
  });
})();
