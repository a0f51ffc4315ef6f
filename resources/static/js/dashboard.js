// Zelor Fenwa dashboard behaviour. Everything that came from Telegram is set
// with textContent, never as markup. The page works without this script;
// it only adds live alerts, the JSON switches and small conveniences.
(function () {
  "use strict";

  var POLL_MS = 5000;
  var MAX_TOASTS = 4;
  var JSON_HEADERS = { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" };

  function $(selector, root) { return (root || document).querySelector(selector); }
  function $all(selector, root) { return Array.prototype.slice.call((root || document).querySelectorAll(selector)); }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function setStatus(node, text, kind) {
    if (!node) return;
    node.textContent = text;
    node.classList.remove("ok", "error");
    if (kind) node.classList.add(kind);
  }

  function postJSON(url, body) {
    var options = { method: "POST", headers: Object.assign({}, JSON_HEADERS) };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).then(function (response) {
      return response.json().then(function (data) { return { status: response.status, data: data }; });
    });
  }

  function safeLink(url) {
    return typeof url === "string" && /^https:\/\/t\.me\//.test(url) ? url : null;
  }

  // Navigation: mark the current view.
  var view = document.body.getAttribute("data-view");
  $all(".nav a[data-nav]").forEach(function (a) {
    if (a.getAttribute("data-nav") === view) a.setAttribute("aria-current", "page");
  });

  // History filter: keep the chosen chat selected.
  var chatSelect = $("#chat");
  if (chatSelect) chatSelect.value = chatSelect.getAttribute("data-value") || "";

  // Forms that destroy something ask first.
  $all("form[data-confirm]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-confirm"))) event.preventDefault();
    });
  });

  // Activity chart: bar heights relative to the busiest hour.
  var bars = $all("#activity-chart .bar");
  var labels = $all(".chart-labels span");
  var max = bars.reduce(function (m, bar) { return Math.max(m, Number(bar.getAttribute("data-value")) || 0); }, 0);
  bars.forEach(function (bar, i) {
    var value = Number(bar.getAttribute("data-value")) || 0;
    bar.style.height = max ? Math.max(2, Math.round((value / max) * 150)) + "px" : "2px";
    bar.title = (labels[i] ? labels[i].textContent + ": " : "") + value + " alerta(s)";
  });

  // Groups: select all, none, filter, live count.
  var groupList = $("#group-list");
  function groupBoxes() { return $all("#group-list input[type=checkbox]"); }
  function updateCount() {
    var counter = $("#selected-count");
    if (counter) counter.textContent = String(groupBoxes().filter(function (b) { return b.checked; }).length);
  }
  function setVisible(checked) {
    groupBoxes().forEach(function (box) { if (!box.closest("li").hidden) box.checked = checked; });
    updateCount();
  }
  if (groupList) {
    groupList.addEventListener("change", updateCount);
    $("#select-all").addEventListener("click", function () { setVisible(true); });
    $("#select-none").addEventListener("click", function () { setVisible(false); });
    $("#group-filter").addEventListener("input", function (event) {
      var needle = event.target.value.trim().toLowerCase();
      $all("#group-list li").forEach(function (li) {
        li.hidden = needle !== "" && (li.getAttribute("data-name") || "").toLowerCase().indexOf(needle) === -1;
      });
    });
  }

  // Bot test through JSON, with the plain form as the fallback.
  var botTest = $("#bot-test-form");
  if (botTest) {
    botTest.addEventListener("submit", function (event) {
      event.preventDefault();
      var result = $("#bot-test-result");
      var button = $("button", botTest);
      button.disabled = true;
      setStatus(result, "Enviando mensagem de teste…");
      postJSON(botTest.getAttribute("action")).then(function (answer) {
        setStatus(result, answer.data && answer.data.message ? answer.data.message : "O teste falhou.", answer.data && answer.data.ok ? "ok" : "error");
      }).catch(function () {
        setStatus(result, "Não foi possível falar com o painel. Tente novamente.", "error");
      }).then(function () { button.disabled = false; });
    });
  }

  // Desktop notification switches.
  $all("input[data-endpoint]").forEach(function (box) {
    box.addEventListener("change", function () {
      var result = $("#preference-result");
      postJSON(box.getAttribute("data-endpoint"), { enabled: box.checked }).then(function (answer) {
        box.checked = !!answer.data.enabled;
        setStatus(result, "Preferência salva.", "ok");
      }).catch(function () {
        box.checked = !box.checked;
        setStatus(result, "Não foi possível salvar. Tente novamente.", "error");
      });
    });
  });

  function browserBeep() {
    var Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return;
    try {
      var ctx = new Context();
      var osc = ctx.createOscillator();
      var gain = ctx.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.08;
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start();
      osc.stop(ctx.currentTime + 0.25);
    } catch (e) { /* no sound device */ }
  }

  var soundTest = $("#sound-test");
  if (soundTest) {
    soundTest.addEventListener("click", function () {
      var result = $("#sound-result");
      postJSON("/api/som/testar").then(function (answer) {
        if (answer.data && answer.data.played) {
          setStatus(result, "Som de teste tocado no computador.", "ok");
        } else {
          browserBeep();
          setStatus(result, "Este sistema não toca o som de notificação; tocamos um aviso pelo navegador.");
        }
      }).catch(function () { setStatus(result, "Não foi possível testar o som.", "error"); });
    });
  }

  // Tutorial video, only from the privacy-enhanced embed host.
  var tutorial = $(".tutorial[data-embed]");
  if (tutorial) {
    var embed = tutorial.getAttribute("data-embed") || "";
    if (/^https:\/\/www\.youtube-nocookie\.com\/embed\/[A-Za-z0-9_-]{11}\?rel=0$/.test(embed)) {
      var frame = document.createElement("iframe");
      frame.src = embed;
      frame.title = "Vídeo: como criar o seu bot";
      frame.loading = "lazy";
      frame.allow = "encrypted-media; picture-in-picture";
      frame.referrerPolicy = "strict-origin-when-cross-origin";
      frame.allowFullscreen = true;
      $("#tutorial-video").appendChild(frame);
    }
  }

  // Onboarding overlay.
  var overlay = $("#onboarding");
  if (overlay) {
    document.body.classList.add("has-overlay");
    var steps = ["welcome", "api", "code", "password", "complete"];
    if (steps.indexOf(overlay.getAttribute("data-step")) === -1) overlay.classList.add("unknown-step");
    var firstField = $all(".step", overlay).filter(function (s) { return s.offsetParent !== null; })
      .map(function (s) { return $("input, a.button", s); })[0];
    if (firstField) firstField.focus();
    var closeOverlay = function () {
      overlay.hidden = true;
      document.body.classList.remove("has-overlay");
    };
    $("#onboarding-close").addEventListener("click", closeOverlay);
    document.addEventListener("keydown", function (event) {
      if (event.key === "Escape" && !overlay.hidden) closeOverlay();
    });
  }

  // Live alerts: poll the feed with the largest id seen so far.
  var lastId = $all("#alert-list .alert[data-id]").reduce(function (m, li) {
    return Math.max(m, Number(li.getAttribute("data-id")) || 0);
  }, 0);
  var toasts = $("#live-alerts");

  function showToast(alert) {
    var toast = el("div", "toast");
    toast.setAttribute("role", "status");
    toast.setAttribute("data-id", String(alert.id));
    var title = el("p", "toast-title");
    title.appendChild(el("span", "", "Novo alerta: " + alert.keyword));
    var close = el("button", "button-small", "Fechar");
    close.type = "button";
    close.setAttribute("aria-label", "Fechar alerta");
    close.addEventListener("click", function () { toast.remove(); });
    title.appendChild(close);
    toast.appendChild(title);
    toast.appendChild(el("p", "toast-chat", alert.chat_name + " · por " + alert.author));
    toast.appendChild(el("p", "toast-text", alert.message));
    var link = safeLink(alert.message_link);
    if (link) {
      var a = el("a", "", "Abrir mensagem");
      a.href = link;
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      toast.appendChild(a);
    }
    toasts.appendChild(toast);
    while (toasts.children.length > MAX_TOASTS) toasts.removeChild(toasts.firstChild);
  }

  function poll() {
    fetch("/api/alertas?after=" + lastId, { headers: JSON_HEADERS })
      .then(function (response) { return response.ok ? response.json() : { alerts: [] }; })
      .then(function (data) {
        (data.alerts || []).forEach(function (alert) {
          lastId = Math.max(lastId, Number(alert.id) || 0);
          showToast(alert);
        });
      })
      .catch(function () { /* the dashboard may be restarting */ })
      .then(function () { window.setTimeout(poll, POLL_MS); });
  }
  if (toasts) window.setTimeout(poll, POLL_MS);

  // Update notice, postponed per version.
  var banner = $("#update-banner");
  if (banner && view !== "notificacoes" && view !== "atualizacoes") {
    fetch("/sistema/atualizacoes/status", { headers: JSON_HEADERS })
      .then(function (response) { return response.json(); })
      .then(function (status) {
        if (!status || !status.notify) return;
        $("#update-banner-version").textContent = status.latest_version || "";
        banner.hidden = false;
        $("#update-banner-later").addEventListener("click", function () {
          var body = new URLSearchParams();
          body.set("version", status.latest_version || "");
          fetch("/sistema/atualizacoes/adiar", { method: "POST", headers: JSON_HEADERS, body: body })
            .then(function () { banner.hidden = true; })
            .catch(function () { banner.hidden = true; });
        });
      })
      .catch(function () { /* no notice */ });
  }
})();
