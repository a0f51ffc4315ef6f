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

  // Folds a message that needs more than one line beyond the six it keeps,
  // so a fold never hides a lone line; unfolds one that fits again.
  function fold(text) {
    var toggle = toggleOf(text);
    var open = toggle !== null && toggle.getAttribute("aria-expanded") === "true";
    text.classList.remove("folded");
    if (text.scrollHeight <= lineHeight(text) * (FOLDED_LINES + 1)) {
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
    }
    setOpen(text, toggle, open);
  }

  function foldAll(root) {
    Array.prototype.forEach.call(root.querySelectorAll(".alert-text"), fold);
  }

  var list = document.getElementById("alert-list");
  if (!list) return;
  foldAll(list);

  // Line breaks move with the width of the window.
  var pending = false;
  window.addEventListener("resize", function () {
    if (pending) return;
    pending = true;
    window.requestAnimationFrame(function () {
      pending = false;
      foldAll(list);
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
        var rows = Array.prototype.slice.call(template.content.children);
        rows.forEach(function (row) { list.appendChild(row); });
        rows.forEach(foldAll);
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
