// The alert history's conveniences: long messages folded, older alerts
// loaded in place. The rows arrive rendered by the dashboard from the same
// template as the page's own, every text from Telegram already escaped
// there; nothing here turns such text into markup. Without this script
// every message shows whole and "Mostrar mais alertas" opens the next page.
(function () {
  "use strict";

  var JSON_HEADERS = { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" };
  var FOLDED_LINES = 6;

  function lineHeight(node) {
    var value = parseFloat(window.getComputedStyle(node).lineHeight);
    return isNaN(value) ? 24 : value;
  }

  function toggleOf(text) {
    var next = text.nextElementSibling;
    return next && next.classList.contains("fold-toggle") ? next : null;
  }

  function setOpen(text, toggle, open) {
    toggle.setAttribute("aria-expanded", String(open));
    toggle.textContent = open ? "Mostrar menos" : "Mostrar mensagem inteira";
    text.classList.toggle("folded", !open);
  }

  // Gives a message its fold state: `tall` (it needs more than one line
  // beyond the six it keeps, so a fold never hides a lone line) adds the
  // button, folded unless the reader opened it; otherwise it shows whole.
  function applyFold(text, tall) {
    var toggle = toggleOf(text);
    if (!tall) {
      if (toggle) toggle.remove();
      return;
    }
    if (!toggle) {
      toggle = document.createElement("button");
      toggle.type = "button";
      toggle.className = "fold-toggle";
      if (text.id) toggle.setAttribute("aria-controls", text.id);
      toggle.addEventListener("click", function () {
        var opening = toggle.getAttribute("aria-expanded") !== "true";
        setOpen(text, toggle, opening);
        // Folding a long message back must not leave the reader far below it.
        if (!opening && text.getBoundingClientRect().top < 0) text.closest(".alert").scrollIntoView();
      });
      text.parentNode.insertBefore(toggle, text.nextSibling);
      toggle.setAttribute("aria-expanded", "false");
    }
    setOpen(text, toggle, toggle.getAttribute("aria-expanded") === "true");
  }

  // Unfolds every message, measures them all, then folds: one layout for
  // the whole list instead of one per message.
  function foldAll(nodes) {
    var texts = Array.prototype.slice.call(nodes);
    texts.forEach(function (text) { text.classList.remove("folded"); });
    var tall = texts.map(function (text) { return text.scrollHeight > lineHeight(text) * (FOLDED_LINES + 1); });
    texts.forEach(function (text, i) { applyFold(text, tall[i]); });
  }

  var list = document.getElementById("alert-list");
  if (!list) return;
  foldAll(list.querySelectorAll(".alert-text"));

  // Line breaks move with the width of the window.
  var pending = false;
  window.addEventListener("resize", function () {
    if (pending) return;
    pending = true;
    window.requestAnimationFrame(function () {
      pending = false;
      foldAll(list.querySelectorAll(".alert-text"));
    });
  });

  // "Mostrar mais alertas": the same address as JSON, the rows appended.
  var more = document.getElementById("more-alerts");
  if (!more) return;
  more.addEventListener("click", function (event) {
    event.preventDefault();
    if (more.getAttribute("aria-busy") === "true") return;
    more.setAttribute("aria-busy", "true");
    fetch("/api/alertas/mais" + new URL(more.href).search, { headers: JSON_HEADERS })
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.json();
      })
      .then(function (data) {
        var template = document.createElement("template");
        template.innerHTML = data.html || "";
        var texts = template.content.querySelectorAll(".alert-text");
        list.appendChild(template.content);
        foldAll(texts);
        more.removeAttribute("aria-busy");
        if (data.more_link) {
          more.href = data.more_link;
        } else {
          more.parentNode.remove();
        }
      })
      // The plain page of the next rows still works.
      .catch(function () { window.location.href = more.href; });
  });
})();
