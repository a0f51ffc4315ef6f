// The dashboard in a real headless browser (Debian's chromium through
// playwright-core): the real executable in demonstration mode, its own data
// directory and port, the page driven as a user would. Screenshots of every
// view are left in <build>/browser-screenshots.
//
// The alert rules are also seen at work: the real monitor against the fake
// libtdjson (its path the third argument) and a Bot API stand-in of the test.
//
// Usage: node dashboard_test.mjs <zelor-fenwa binary> <build dir> <fake libtdjson>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";

const [binary, buildDir, fakeTdjson] = process.argv.slice(2);
if (!binary || !buildDir || !fakeTdjson) {
  console.error("usage: node dashboard_test.mjs <zelor-fenwa> <build dir> <fake libtdjson>");
  process.exit(2);
}
const shots = path.join(buildDir, "browser-screenshots");
fs.mkdirSync(shots, { recursive: true });
fs.mkdirSync(path.join(buildDir, "test-tmp"), { recursive: true });
const dataDir = fs.mkdtempSync(path.join(buildDir, "test-tmp", "browser-"));
const dbPath = path.join(dataDir, "monitor_bug.db");

function executableOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error(`${name} not found on PATH`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function sql(statement) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", dbPath, statement], { encoding: "utf8" }).trim();
}
const quote = (text) => (text === null ? "NULL" : `'${String(text).replaceAll("'", "''")}'`);
const setting = (key) => sql(`SELECT value FROM settings WHERE key=${quote(key)}`);
function addAlert({ chatId, messageId, chatName, author, message, keyword, link = null, details = "{}", status = "delivered", ago = 0 }) {
  sql(`INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword, message_link, delay_seconds,
         delivery_status, delivery_details, detected_at)
       VALUES(${chatId}, ${messageId}, ${quote(chatName)}, ${quote(author)}, ${quote(message)}, ${quote(keyword)},
              ${quote(link)}, 3, ${quote(status)}, ${quote(details)}, datetime('now', '-${ago} minutes'))`);
}

// RFC 4180 records with ";" between fields, as a spreadsheet reads them.
function parseCsv(text) {
  const records = [[""]];
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    const record = records[records.length - 1];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { record[record.length - 1] += '"'; i++; }
      else if (c === '"') quoted = false;
      else record[record.length - 1] += c;
    } else if (c === '"') quoted = true;
    else if (c === ";") record.push("");
    else if (c === "\r" && text[i + 1] === "\n") { records.push([""]); i++; }
    else record[record.length - 1] += c;
  }
  if (records.at(-1).length === 1 && records.at(-1)[0] === "") records.pop();
  return records;
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
// The Notificações view asks the update feed; here it asks a closed local
// port and shows the failed check, never reaching the real feed.
const closedPort = await freePort();
// The tutorial video is embedded from here; its frame is answered by the test.
const videoOrigin = "https://www.youtube-nocookie.com";
const dashboard = spawn(binary, ["--dashboard"], {
  env: { ...process.env, ZELOR_DEMO_MODE: "1", ZELOR_PORT: String(port), ZELOR_DATA_DIR: dataDir,
         ZELOR_DB_PATH: dbPath, ZELOR_SKIP_STARTUP: "1",
         ZELOR_TEST_UPDATE_FEED: `https://127.0.0.1:${closedPort}/feed`,
         ZELOR_BOT_TUTORIAL_VIDEO: "https://youtu.be/AbCdEfGhI_-" },
  stdio: ["ignore", "inherit", "inherit"],
});
let browser;
let rulesMonitor;

async function waitForDashboard() {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (dashboard.exitCode !== null) throw new Error(`dashboard ended with status ${dashboard.exitCode}`);
    try {
      if ((await fetch(`${base}/status`)).ok) return;
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("dashboard did not answer /status");
}

const failures = [];
let page;
async function step(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}\n${error.stack}`);
    if (page) await page.screenshot({ path: path.join(shots, `failed-${name.replace(/\W+/g, "-")}.png`), fullPage: true }).catch(() => {});
  }
}
// The overlay is fixed to the window, so its steps are taken as the window shows them.
const shot = (name, fullPage = !name.includes("onboarding")) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage });
const notice = () => page.locator("main > #notice");
const query = () => new URL(page.url()).searchParams;

try {
  await waitForDashboard();
  browser = await chromium.launch({ executablePath: executableOnPath("chromium"), headless: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "pt-BR" });
  // Nothing leaves the machine: the video's frame gets a page of the test's own.
  await context.route(`${videoOrigin}/**`, (route) =>
    route.fulfill({ contentType: "text/html; charset=utf-8", body: "<!doctype html><p id=video>vídeo de teste</p>" }));
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  const foreign = [];
  const scriptErrors = [];
  // The browser reports what the page's Content-Security-Policy blocked.
  const policyViolations = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(base) && !url.startsWith("data:") && !url.startsWith(`${videoOrigin}/embed/`)) foreign.push(url);
  });
  page.on("pageerror", (error) => scriptErrors.push(String(error)));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) policyViolations.push(message.text());
  });
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) =>
      console.error(`Refused to load: Content Security Policy ${event.violatedDirective} ${event.blockedURI}`));
  });

  await step("onboarding in demonstration mode, from welcome to complete", async () => {
    await page.goto(`${base}/`);
    await page.locator('#onboarding[data-step="welcome"] .step-welcome').waitFor();
    await shot("onboarding-1-welcome");
    await page.getByRole("link", { name: "Começar" }).click();
    await page.locator('#onboarding[data-step="api"] .step-api').waitFor();
    assert.equal(await page.getByLabel("API ID").isVisible(), true);
    await shot("onboarding-2-api");
    await page.getByLabel("API ID").fill("1234567");
    await page.getByLabel("API Hash").fill("0123456789abcdef");
    await page.getByLabel("Telefone do Telegram").fill("(11) 91234-5678");
    await page.getByRole("button", { name: "Enviar código de login" }).click();
    await page.locator('#onboarding[data-step="code"] .step-code').waitFor();
    await shot("onboarding-3-code");
    await page.getByLabel("Código recebido").fill("11111");
    await page.getByRole("button", { name: "Confirmar código" }).click();
    await page.locator('#onboarding[data-step="code"] .dialog .notice', { hasText: "No teste, use o código 58026." }).waitFor();
    await page.getByLabel("Código recebido").fill("58026");
    await page.getByRole("button", { name: "Confirmar código" }).click();
    await page.locator('#onboarding[data-step="complete"] .step-complete').waitFor();
    await shot("onboarding-5-complete");
    assert.equal(setting("telegram_user_id"), "999000111");
    await page.getByRole("link", { name: "Escolher palavras e grupos" }).click();
    await page.waitForURL(/view=palavras/);
    assert.equal(await page.locator("#onboarding").count(), 0);
    assert.match(await page.locator(".topbar").innerText(), /@ClienteDemo/);

    await page.goto(`${base}/?onboarding=1&step=password`);
    await page.locator('#onboarding[data-step="password"] .step-password').waitFor();
    await shot("onboarding-4-password");
    await page.getByRole("button", { name: "Fechar" }).click();
    assert.equal(await page.locator("#onboarding").isVisible(), false);
  });

  await step("keywords and groups are saved", async () => {
    sql(`INSERT INTO chats(chat_id, name, kind, selected, username) VALUES
           (-1001111111111, 'Ofertas Relâmpago', 'canal', 0, 'ofertas_relampago'),
           (-1002222222222, 'Clube do Cupom', 'grupo', 0, NULL),
           (-3333, 'Família & Amigos <b>', 'grupo', 0, NULL)`);
    await page.goto(`${base}/?view=palavras`);
    await page.getByLabel("Palavras-chave").fill("bug; cupom\nerro de preço");
    await page.getByRole("checkbox", { name: /Ofertas Relâmpago/ }).check();
    await page.getByRole("checkbox", { name: /Clube do Cupom/ }).check();
    await page.getByRole("button", { name: "Salvar só palavras e grupos" }).click();
    await notice().filter({ hasText: "Grupos monitorados atualizados." }).waitFor();
    assert.equal(query().get("view"), "palavras");
    // Browsers send a textarea's line breaks as CR LF; the text is kept as sent.
    assert.equal(setting("keyword"), "bug; cupom\r\nerro de preço");
    assert.equal(sql("SELECT group_concat(chat_id) FROM (SELECT chat_id FROM chats WHERE selected=1 ORDER BY chat_id)"),
                 "-1002222222222,-1001111111111");
    assert.deepEqual(await page.locator("#keyword-chips li").allTextContents(), ["bug", "cupom\nerro de preço"]);
    assert.equal(await page.getByRole("checkbox", { name: /Família/ }).isChecked(), false);

    await page.waitForLoadState("load");
    await page.getByRole("button", { name: "Desmarcar todos", exact: true }).click();
    assert.equal(await page.locator("#group-list input:checked").count(), 0);
    await page.getByRole("button", { name: "Marcar todos", exact: true }).click();
    assert.equal(await page.locator("#selected-count").innerText(), "3");
    await page.getByRole("button", { name: "Salvar palavras, grupos e bot" }).click();
    await notice().filter({ hasText: "Configurações salvas. O monitor continua funcionando." }).waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM chats WHERE selected=1"), "3");
    // The notice is parsed before the scripts at the end of the page run; the
    // filter listens only after them.
    await page.waitForLoadState("load");
    await page.getByLabel("Filtrar a lista").fill("cupom");
    assert.equal(await page.locator("#group-list li:visible").count(), 1);
    await page.getByLabel("Filtrar a lista").fill("");
  });

  const hostile = '<img src=x onerror="window.__xss=1"><script>window.__xss=2</script> Preço com bug!';
  await step("a new alert pops up live, its HTML shown as text", async () => {
    await page.goto(`${base}/`);
    addAlert({ chatId: -1001111111111, messageId: 501, chatName: "Ofertas Relâmpago", author: "Loja <b>X</b>",
               message: hostile, keyword: "bug", details: '{"bot": "failed: TimeoutError", "desktop": "delivered"}' });
    const toast = page.locator("#live-alerts .toast").first();
    await toast.waitFor({ timeout: 20000 });
    assert.match(await toast.innerText(), /Novo alerta: bug/);
    assert.equal(await toast.locator(".toast-text").textContent(), hostile);
    assert.equal(await toast.locator(".toast-chat").textContent(), "Ofertas Relâmpago · por Loja <b>X</b>");
    assert.equal(await page.locator("#live-alerts img, #live-alerts b").count(), 0);
    assert.equal(await toast.getByRole("link", { name: "Abrir mensagem" }).getAttribute("href"), "https://t.me/ofertas_relampago/501");
    await shot("live-alert");

    await page.reload();
    const row = page.locator("#alert-list .alert").first();
    assert.equal(await row.locator(".alert-text").textContent(), hostile);
    assert.equal(await row.locator(".channels").textContent(), "Computador");
    assert.equal(await page.locator("#alert-list img, #alert-list script").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });

  await step("the dashboard with history, search and chart", async () => {
    const rows = [
      [-1002222222222, 601, "Clube do Cupom", "Marina", "Cupom CUPOM10 válido até meia-noite", "cupom", 5],
      [-1001111111111, 602, "Ofertas Relâmpago", "Bot de Ofertas", "Fone bluetooth com bug de preço: R$ 9,90", "bug", 40],
      [-3333, 603, "Família & Amigos <b>", "Tio Zé", "Alguém viu aquele erro de preço na TV?", "erro de preço", 130],
      [-1001111111111, 604, "Ofertas Relâmpago", "Bot de Ofertas", "Cafeteira com cupom extra no app", "cupom", 300],
    ];
    for (const [chatId, messageId, chatName, author, message, keyword, ago] of rows) {
      addAlert({ chatId, messageId, chatName, author, message, keyword, ago,
                 details: '{"bot": "delivered", "desktop": "delivered", "saved_messages": "delivered"}' });
    }
    sql(`INSERT INTO system_events(event_type, message) VALUES('monitor', 'O monitor parou e foi reiniciado automaticamente.')`);
    await page.goto(`${base}/`);
    assert.equal(await page.locator("#alert-list .alert").count(), 5);
    assert.equal(await page.locator("#activity-chart .bar").count(), 12);
    await shot("dashboard-with-history");
    await page.getByLabel("Buscar nas mensagens, autores e palavras").fill("cupom");
    await page.getByLabel("Grupo", { exact: true }).selectOption({ label: "Ofertas Relâmpago" });
    await page.getByRole("button", { name: "Buscar" }).click();
    await page.waitForURL(/q=cupom/);
    assert.equal(await page.locator("#alert-list .alert").count(), 1);
    assert.equal(await page.getByLabel("Grupo", { exact: true }).inputValue(), "-1001111111111");
  });

  await step("deleting one alert and clearing all", async () => {
    await page.goto(`${base}/?q=bug`);
    assert.equal(await page.locator("#alert-list .alert").count(), 2);
    const before = Number(sql("SELECT COUNT(*) FROM occurrences"));
    await page.locator("#alert-list .alert").first().getByRole("button", { name: "Excluir alerta" }).click();
    await page.waitForLoadState("load");
    assert.equal(query().get("q"), "bug");
    assert.equal(await page.locator("#alert-list .alert").count(), 1);
    assert.equal(Number(sql("SELECT COUNT(*) FROM occurrences")), before - 1);

    let asked = "";
    page.once("dialog", (dialog) => { asked = dialog.message(); dialog.accept(); });
    await page.getByRole("button", { name: "Limpar todo o histórico" }).click();
    await notice().filter({ hasText: `Lista limpa: ${before - 1} alerta(s) removido(s).` }).waitFor();
    assert.match(asked, /Apagar todo o histórico/);
    assert.equal(sql("SELECT COUNT(*) FROM occurrences"), "0");
    assert.equal(await page.locator("#no-alerts").isVisible(), true);
  });

  await step("the history: more alerts, folded messages, the marked keyword and the export", async () => {
    // 45 alerts, the newest first by i, none recent enough for the live feed.
    sql(`INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword, message_link,
           delivery_status, delivery_details, detected_at)
         WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45)
         SELECT -1002222222222, 1000 + i, 'Clube do Cupom', 'Marina', 'Cupom número ' || i, 'cupom', NULL,
                'delivered', '{"bot": "delivered", "desktop": "delivered"}', datetime('now', '-' || (10 + i) || ' minutes')
         FROM n`);
    const long = Array.from({ length: 60 }, (_, k) => `Linha ${k + 1} da oferta com cupom`).join("\n") +
      "\nhttps://exemplo.com/" + "a".repeat(400);
    const update = (i, columns) => sql(`UPDATE occurrences SET ${columns} WHERE message_id = ${1000 + i}`);
    update(2, `message = ${quote(long)}`);
    update(31, `message = ${quote(long)}`);
    const hostileText = '<img src=x onerror="window.__xss=3"> <b>oi</b> & amp';
    update(3, `message = ${quote(hostileText)}, keyword = '<b>oi</b>'`);
    update(4, `message = 'Promoção: BUG no preço, bug-fix e bugs', keyword = 'bug'`);
    update(5, `author = '=SOMA(1;2)', message = ${quote('primeira linha; "aspas"\nsegunda linha')}, delivery_status = 'partial',
               delivery_details = '{"bot": "failed: TimeoutError", "desktop": "delivered"}'`);
    const newestFirst = sql("SELECT group_concat(id) FROM (SELECT id FROM occurrences ORDER BY detected_at DESC, id DESC)");

    await page.goto(`${base}/`);
    const rows = page.locator("#alert-list .alert");
    assert.equal(await page.locator("#history-count").textContent(), "45 alertas encontrados");
    assert.equal(await rows.count(), 20);
    const address = page.url();
    const more = page.getByRole("link", { name: "Mostrar mais alertas" });
    await more.click();
    await page.locator("#alert-list .alert:nth-child(40)").waitFor();
    await more.click();
    await page.locator("#alert-list .alert:nth-child(45)").waitFor();
    assert.equal(await more.count(), 0);
    assert.equal(page.url(), address);
    const shown = await rows.evaluateAll((items) => items.map((li) => li.getAttribute("data-id")).join(","));
    assert.equal(shown, newestFirst);

    // Long messages, on the first page and on a loaded one, are folded.
    for (const i of [2, 31]) {
      const row = rows.nth(i - 1);
      const text = row.locator(".alert-text");
      const toggle = row.getByRole("button", { name: "Mostrar mensagem inteira" });
      assert.equal(await text.textContent(), long);
      assert.equal(await toggle.getAttribute("aria-expanded"), "false");
      const folded = await text.evaluate((node) => [node.clientHeight, node.scrollHeight]);
      assert.ok(folded[0] < 200 && folded[1] > 3 * folded[0], `folded ${folded}`);
      await toggle.click();
      const unfold = row.getByRole("button", { name: "Mostrar menos" });
      assert.equal(await unfold.getAttribute("aria-expanded"), "true");
      assert.ok((await text.evaluate((node) => node.clientHeight)) >= folded[1]);
      await unfold.click();
      assert.equal(await text.evaluate((node) => node.clientHeight), folded[0]);
    }
    assert.equal(await page.locator(".fold-toggle").count(), 2);

    // The stored keyword marked as a whole word; markup in text and keyword stays text.
    assert.deepEqual(await rows.nth(3).locator(".alert-text mark").allTextContents(), ["BUG", "bug"]);
    assert.equal(await rows.nth(2).locator(".alert-text").textContent(), hostileText);
    assert.deepEqual(await rows.nth(2).locator(".alert-text mark").allTextContents(), ["<b>oi</b>"]);
    assert.equal(await page.locator("#alert-list img, #alert-list b, #alert-list script").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await rows.nth(1).getByRole("button", { name: "Mostrar mensagem inteira" }).click();
    await shot("history-more-folded-marked");

    // A narrow window: nothing wider than the screen, long messages still folded.
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto(`${base}/`);
    await more.click();
    await page.locator("#alert-list .alert:nth-child(40)").waitFor();
    await rows.nth(1).getByRole("button", { name: "Mostrar mensagem inteira" }).click();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the history is wider than a narrow window by ${overflow}px`);
    const wide = await rows.evaluateAll((items) => items.filter((li) => li.scrollWidth > li.clientWidth).length);
    assert.equal(wide, 0);
    assert.equal(await rows.nth(30).locator(".alert-text.folded").count(), 1);
    await shot("narrow-history");
    await page.setViewportSize({ width: 1280, height: 900 });

    // The export of the current search, read back.
    await page.goto(`${base}/?q=${encodeURIComponent("linha")}`);
    assert.equal(await page.locator("#history-count").textContent(), "3 alertas encontrados");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Exportar CSV" }).click()]);
    assert.match(download.suggestedFilename(), /^zelor-fenwa-alertas-\d{4}-\d{2}-\d{2}\.csv$/);
    const saved = path.join(dataDir, download.suggestedFilename());
    await download.saveAs(saved);
    const bytes = fs.readFileSync(saved);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const records = parseCsv(bytes.subarray(3).toString("utf8"));
    assert.deepEqual(records[0], ["Data", "Grupo", "Autor", "Palavra", "Mensagem", "Link", "Entrega"]);
    assert.deepEqual(records.slice(1).map((r) => r[4]), [long, 'primeira linha; "aspas"\nsegunda linha', long]);
    const formula = records[2];
    assert.deepEqual(formula.slice(1), ["Clube do Cupom", "'=SOMA(1;2)", "cupom", 'primeira linha; "aspas"\nsegunda linha',
                                        "https://t.me/c/2222222222/1005", "Entregue em parte (Computador)"]);
    const when = await page.locator("#alert-list .alert").nth(1).locator(".alert-head .alert-meta").textContent();
    assert.ok(when.endsWith(formula[0]), `${when} shows the date ${formula[0]}`);
  });

  await step("the bot test answers the script with JSON", async () => {
    await page.goto(`${base}/?view=notificacoes`);
    const answer = page.waitForResponse((r) => r.url().endsWith("/notificacoes/testar-bot"));
    await page.getByRole("button", { name: "Enviar mensagem de teste" }).click();
    const response = await answer;
    assert.equal(response.status(), 400);
    assert.deepEqual(await response.json(), { ok: false, message: "Configure e salve o token primeiro." });
    await page.locator("#bot-test-result.error", { hasText: "Configure e salve o token primeiro." }).waitFor();
    assert.equal(new URL(page.url()).search, "?view=notificacoes");
  });

  await step("the notification switches and the sound test", async () => {
    await page.goto(`${base}/?view=notificacoes`);
    for (const [label, key] of [["Mostrar notificações no computador", "native_enabled"], ["Tocar som nas notificações", "native_sound"]]) {
      const box = page.getByLabel(label);
      assert.equal(await box.isChecked(), true);
      const saved = page.waitForResponse((r) => r.request().method() === "POST" && r.url().includes("/api/preferencias/"));
      await box.uncheck();
      assert.deepEqual(await (await saved).json(), { enabled: false });
      assert.equal(setting(key), "0");
      await page.reload();
      assert.equal(await page.getByLabel(label).isChecked(), false);
      const again = page.waitForResponse((r) => r.url().includes("/api/preferencias/"));
      await page.getByLabel(label).check();
      await again;
      assert.equal(setting(key), "1");
    }
    await page.getByRole("button", { name: "Testar som" }).click();
    await page.locator("#sound-result", { hasText: "navegador" }).waitFor();
  });

  await step("the tutorial video plays in its frame under the page's policy", async () => {
    await page.goto(`${base}/?view=notificacoes`);
    const frame = page.locator("#tutorial-video iframe");
    assert.equal(await frame.getAttribute("src"), `${videoOrigin}/embed/AbCdEfGhI_-?rel=0`);
    await page.frameLocator("#tutorial-video iframe").locator("#video", { hasText: "vídeo de teste" }).waitFor();
  });

  await step("a foreign page cannot frame the dashboard", async () => {
    // Another local origin, so that only the dashboard's own answer decides.
    const decoyServer = http.createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end(`<!doctype html><iframe src="${base}/?view=sistema"></iframe>`);
    });
    const decoyPort = await new Promise((resolve) => decoyServer.listen(0, "127.0.0.1", () => resolve(decoyServer.address().port)));
    const decoy = await context.newPage();
    try {
      const asked = decoy.waitForRequest((request) => request.url().startsWith(base));
      await decoy.goto(`http://127.0.0.1:${decoyPort}/`);
      await asked;
      // The browser shows its own error page in the frame instead of the dashboard.
      const framed = decoy.frames().find((frame) => frame !== decoy.mainFrame());
      assert.match(framed.url(), /^chrome-error:/);
      assert.equal(await framed.locator("#monitor-pill").count(), 0);
    } finally {
      await decoy.close();
      decoyServer.close();
    }
  });

  await step("pausing and starting the monitor", async () => {
    await page.goto(`${base}/?view=sistema`);
    assert.equal(await page.locator("#monitor-pill").innerText(), "Monitorando");
    await page.locator(".topbar").getByRole("button", { name: "Pausar monitor" }).click();
    await page.locator("#monitor-pill", { hasText: "Monitor pausado" }).waitFor();
    assert.equal(query().get("view"), "sistema");
    assert.equal(setting("monitor_enabled"), "0");
    await page.locator(".topbar").getByRole("button", { name: "Iniciar monitor" }).click();
    await page.locator("#monitor-pill", { hasText: "Monitorando" }).waitFor();
  });

  await step("the update notice can be postponed", async () => {
    const channel = await (await fetch(`${base}/sistema/atualizacoes/status`)).json().then((s) => s.channel);
    sql(`INSERT INTO settings(key, value) VALUES('updates_notify', '1'), ('update_last_result', ${quote(JSON.stringify({
      state: "available", current_version: "2.6.0", channel, latest_version: "9.1.0",
      message: "A versão 9.1.0 está disponível.", download_url: "", sha256: "", automatic_install_ready: false,
      notes: "Alertas mais rápidos.", checked_at: "2026-01-01T12:00:00+00:00" }))})
      ON CONFLICT(key) DO UPDATE SET value=excluded.value`);
    await page.goto(`${base}/`);
    await page.locator("#update-banner", { hasText: "9.1.0" }).waitFor();
    await shot("update-notice");
    const postponed = page.waitForResponse((r) => r.url().endsWith("/sistema/atualizacoes/adiar"));
    await page.getByRole("button", { name: "Lembrar depois" }).click();
    assert.deepEqual(await (await postponed).json(), { ok: true });
    assert.equal(await page.locator("#update-banner").isVisible(), false);
    assert.equal(setting("updates_dismissed_version"), "9.1.0");
    await page.reload();
    assert.equal(await page.locator("#update-banner").isVisible(), false);
  });

  await step("the system, update and backup forms", async () => {
    await page.goto(`${base}/?view=sistema`);
    await page.getByLabel("Digite REMOVER para confirmar").fill("remove");
    await page.getByRole("button", { name: "Remover tudo deste computador" }).click();
    await notice().filter({ hasText: "Digite REMOVER para confirmar a desinstalação completa." }).waitFor();
    await page.goto(`${base}/?view=sistema`);
    await page.getByLabel("Digite REMOVER para confirmar").fill(" remover ");
    await page.getByRole("button", { name: "Remover tudo deste computador" }).click();
    await notice().filter({ hasText: "Desinstalação automática disponível no macOS e Windows." }).waitFor();

    await page.goto(`${base}/?view=sistema`);
    await page.getByLabel(/quando o computador ligar/).check();
    await page.getByRole("button", { name: "Salvar inicialização" }).click();
    await notice().filter({ hasText: "Não foi possível concluir esta ação." }).waitFor();
    assert.equal(query().get("view"), "sistema");

    await page.goto(`${base}/?view=atualizacoes`);
    await page.getByLabel("Instalar versões novas automaticamente").check();
    await page.getByRole("button", { name: "Salvar preferências de atualização" }).click();
    await notice().filter({ hasText: "Preferências de atualização salvas neste computador." }).waitFor();
    assert.equal(new URL(page.url()).hash, "#updates");
    assert.equal(setting("updates_automatic"), "1");
    assert.equal(await page.getByLabel("Instalar versões novas automaticamente").isChecked(), true);

    await page.goto(`${base}/?view=backup`);
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Baixar backup" }).click()]);
    assert.match(download.suggestedFilename(), /^zelor-fenwa-backup-\d{4}-\d{2}-\d{2}\.json$/);
    const saved = path.join(dataDir, download.suggestedFilename());
    await download.saveAs(saved);
    sql("UPDATE chats SET selected=0");
    await page.getByLabel("Arquivo de backup (.json)").setInputFiles(saved);
    await page.getByRole("button", { name: "Restaurar backup" }).click();
    await notice().filter({ hasText: "Backup restaurado com segurança." }).waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM chats WHERE selected=1"), "3");
  });

  await step("every view, wide and narrow", async () => {
    addAlert({ chatId: -1002222222222, messageId: 701, chatName: "Clube do Cupom", author: "Marina",
               message: "Cupom de 30% só hoje no app", keyword: "cupom", ago: 20,
               details: '{"bot": "delivered", "desktop": "delivered"}' });
    const views = ["dashboard", "palavras", "notificacoes", "sistema", "backup", "checklist", "sugestoes", "atualizacoes"];
    for (const view of views) {
      await page.goto(`${base}/?view=${view}`);
      assert.equal(await page.locator(`#view-${view}`).isVisible(), true, view);
      assert.equal(await page.locator(`.nav a[data-nav="${view}"]`).getAttribute("aria-current"), "page");
      await shot(`view-${view}`);
    }
    await page.goto(`${base}/?view=notificacoes#updates`);
    assert.equal(await page.locator("#updates").isVisible(), true);
    await page.goto(`${base}/?view=palavras&notice=${encodeURIComponent("Grupos monitorados atualizados.")}`);
    await shot("notice");
    await page.setViewportSize({ width: 390, height: 844 });
    for (const view of ["dashboard", "palavras", "notificacoes"]) {
      await page.goto(`${base}/?view=${view}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${view} is wider than a narrow window by ${overflow}px`);
      await shot(`narrow-${view}`);
    }
    await page.goto(`${base}/?onboarding=1&step=api`);
    await shot("narrow-onboarding-api");
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await step("the terms page", async () => {
    await page.goto(`${base}/?view=sistema`);
    const [terms] = await Promise.all([page.waitForEvent("popup"), page.getByRole("link", { name: "Ler os termos de uso" }).click()]);
    await terms.getByRole("heading", { name: "Termos de uso do Zelor Fenwa" }).waitFor();
    await terms.screenshot({ path: path.join(shots, "terms.png"), fullPage: true });
    await terms.close();
  });

  // The fake's Telegram: the account, two people and a bot, a group and a channel.
  const kGroup = -1001000000001, kChannel = -1001000000002;
  const session = path.join(dataDir, "monitor_bug");
  const world = {
    auth: "ready",
    me: { id: 700100200, first_name: "Ana", last_name: "Lima", username: "analima", phone: "5511987654321" },
    users: [{ id: 501, first_name: "Bruno", last_name: "Souza" }, { id: 503, first_name: "AlertaBot", username: "alerta_bot", bot: true }],
    chats: [
      { id: kGroup, type: "supergroup", title: "Promoções Brasil", username: "promobr",
        messages: [{ id: 1, date: Math.floor(Date.now() / 1000) - 60, text: "vendo iPhone 15 Pro lacrado", sender_user_id: 503 }] },
      { id: kChannel, type: "channel", title: "Canal de Ofertas", username: "ofertas", messages: [] },
      { id: 501, type: "private" },
    ],
  };
  let commands = 0;
  const post = (chatId, message) => {
    const dir = path.join(session, "fake_control");
    fs.mkdirSync(dir, { recursive: true });
    const name = String(commands++).padStart(8, "0");
    fs.writeFileSync(path.join(dir, `${name}.tmp`), JSON.stringify({ command: "new_message", chat_id: chatId, message }));
    fs.renameSync(path.join(dir, `${name}.tmp`), path.join(dir, `${name}.json`));
  };
  const stored = (chatId, messageId) =>
    sql(`SELECT keyword || ' | ' || COALESCE(matched_text, '') || ' | ' || delivery_details FROM occurrences
         WHERE chat_id=${chatId} AND message_id=${messageId}`);
  async function until(what, done, timeout = 15000) {
    const deadline = Date.now() + timeout;
    while (!done()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  const botRequests = [];
  const botServer = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      botRequests.push({ url: request.url, body });
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ ok: true, result: { message_id: botRequests.length } }));
    });
  });
  const ruleOf = (keyword) => page.locator(`.keyword-rule[data-keyword="${keyword}"]`);

  await step("the alert rules are set on the page and a refusal stores nothing", async () => {
    sql(`UPDATE chats SET selected=0`);
    sql(`INSERT INTO chats(chat_id, name, kind, selected, username) VALUES
           (${kGroup}, 'Promoções Brasil', 'grupo', 1, 'promobr'), (${kChannel}, 'Canal de Ofertas', 'canal', 1, 'ofertas')
         ON CONFLICT(chat_id) DO UPDATE SET selected=1`);
    await page.goto(`${base}/?view=palavras`);
    const keywordsBefore = setting("keyword");
    await page.getByLabel("Palavras-chave").fill("pix, /iphone (/");
    await page.getByRole("button", { name: "Salvar só palavras e grupos" }).click();
    await notice().filter({ hasText: "/iphone (/" }).waitFor();
    assert.equal(setting("keyword"), keywordsBefore);
    await page.getByLabel("Palavras-chave").fill("pix, /iphone ?1[45]( pro)?/, bug");
    await page.getByRole("button", { name: "Salvar só palavras e grupos" }).click();
    await notice().filter({ hasText: "Grupos monitorados atualizados." }).waitFor();
    assert.equal(setting("keyword"), "pix, /iphone ?1[45]( pro)?/, bug");

    await page.waitForLoadState("load");
    await page.getByLabel("Palavras que cancelam o alerta", { exact: true }).fill("sorteio");
    await ruleOf("pix").getByLabel("Só nestes grupos:").check();
    await ruleOf("pix").getByRole("checkbox", { name: "Promoções Brasil" }).check();
    await ruleOf("bug").getByLabel("Palavras que cancelam o alerta desta palavra").fill("patrocinado");
    await page.getByLabel("Ignorar acentos").check();
    await page.getByRole("button", { name: "Salvar regras" }).click();
    await notice().filter({ hasText: "Regras dos alertas salvas." }).waitFor();
    assert.equal(setting("exclusion_words"), "sorteio");
    assert.equal(setting("ignore_accents"), "1");
    assert.equal(sql("SELECT keyword || ':' || exclusions || ':' || chats_limited FROM keyword_rules ORDER BY keyword"),
                 "bug:patrocinado:0\npix::1");
    assert.equal(sql("SELECT keyword || ':' || chat_id FROM keyword_chats"), `pix:${kGroup}`);
    assert.equal(await ruleOf("pix").getByRole("checkbox", { name: "Promoções Brasil" }).isChecked(), true);
    assert.equal(await ruleOf("pix").getByRole("checkbox", { name: "Canal de Ofertas" }).isChecked(), false);

    // Each refusal names what is wrong and leaves every rule as it was.
    await page.waitForLoadState("load");
    await page.getByLabel("Palavras que cancelam o alerta", { exact: true }).fill("sorteio, /(/");
    await page.getByLabel("Ignorar acentos").uncheck();
    await page.getByRole("button", { name: "Salvar regras" }).click();
    await notice().filter({ hasText: "/(/" }).waitFor();
    await page.waitForLoadState("load");
    await page.getByLabel("Das", { exact: true }).fill("23:00");
    await page.getByRole("button", { name: "Salvar regras" }).click();
    await notice().filter({ hasText: "Informe o início e o fim do horário de silêncio" }).waitFor();
    await page.waitForLoadState("load");
    await ruleOf("pix").getByRole("checkbox", { name: "Promoções Brasil" }).uncheck();
    await page.getByRole("button", { name: "Salvar regras" }).click();
    await notice().filter({ hasText: "Escolha ao menos um grupo para a palavra “pix”" }).waitFor();
    assert.equal(setting("exclusion_words"), "sorteio");
    assert.equal(setting("ignore_accents"), "1");
    assert.equal(setting("quiet_hours_start"), "");
    assert.equal(sql("SELECT keyword || ':' || chat_id FROM keyword_chats"), `pix:${kGroup}`);
    await shot("rules");
  });

  await step("the monitor's alerts follow the rules: pattern, author muted from its card, exclusions, chats", async () => {
    await new Promise((resolve) => botServer.listen(0, "127.0.0.1", resolve));
    sql(`INSERT INTO settings(key, value) VALUES('bot_token', '123456:TESTTOKEN'), ('bot_chat_id', '424242'),
           ('monitor_connection_heartbeat', '') ON CONFLICT(key) DO UPDATE SET value=excluded.value`);
    fs.mkdirSync(session, { recursive: true });
    fs.writeFileSync(path.join(session, "fake_world.json"), JSON.stringify(world));
    rulesMonitor = spawn(binary, ["--monitor"], {
      env: { ...process.env, ZELOR_DATA_DIR: dataDir, ZELOR_DB_PATH: dbPath, ZELOR_TDJSON_PATH: fakeTdjson,
             ZELOR_SKIP_STARTUP: "1", TELEGRAM_API_ID: "12345", TELEGRAM_API_HASH: "0123456789abcdef",
             NOTIFICATION_MODE: "ambos", ZELOR_TELEGRAM_BOT_API_BASE: `http://127.0.0.1:${botServer.address().port}` },
      stdio: ["ignore", "ignore", "inherit"],
    });
    // The catch-up: the pattern's alert, from the bot's author.
    await until("the caught-up alert", () => stored(kGroup, 1) !== "");
    assert.equal(stored(kGroup, 1).split(" | ").slice(0, 2).join(" | "), "/iphone ?1[45]( pro)?/ | iPhone 15 Pro");
    await page.goto(`${base}/`);
    const card = page.locator("#alert-list .alert", { hasText: "vendo iPhone 15 Pro lacrado" });
    assert.equal(await card.locator(".matched-keyword").innerText(), "/iphone ?1[45]( pro)?/");
    assert.equal(await card.locator(".matched-text").innerText(), "iPhone 15 Pro");
    await card.getByRole("button", { name: "Silenciar este autor" }).click();
    await notice().filter({ hasText: "Autor silenciado: AlertaBot." }).waitFor();
    assert.equal(sql("SELECT sender_id || ':' || name FROM muted_senders"), "503:AlertaBot");

    const now = Math.floor(Date.now() / 1000);
    post(kGroup, { id: 10, date: now, text: "pix do sorteio", sender_user_id: 501 });        // a global exclusion
    post(kGroup, { id: 11, date: now, text: "bug patrocinado", sender_user_id: 501 });       // the keyword's own
    post(kGroup, { id: 12, date: now, text: "pix de novo", sender_user_id: 503 });           // the muted author
    post(kChannel, { id: 13, date: now, text: "pix no canal", sender_user_id: 501 });        // pix is for the group only
    post(kGroup, { id: 14, date: now, text: "pix na conta", sender_user_id: 501 });
    post(kChannel, { id: 15, date: now, text: "bug no canal", sender_user_id: 501 });
    await until("the alerts let through", () => stored(kGroup, 14) !== "" && stored(kChannel, 15) !== "");
    assert.equal(sql(`SELECT group_concat(message_id) FROM (SELECT message_id FROM occurrences WHERE chat_id IN (${kGroup}, ${kChannel}) AND message_id >= 10 ORDER BY message_id)`),
                 "14,15");
    await page.goto(`${base}/?view=palavras#silenciados`);
    const muted = page.locator("#silenciados li", { hasText: "AlertaBot" });
    await muted.getByRole("button", { name: "Remover" }).click();
    await notice().filter({ hasText: "Autor removido dos silenciados" }).waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM muted_senders"), "0");
  });

  await step("inside the quiet hours the alert is stored, the bot silent and the desktop held back", async () => {
    const local = new Date();
    const clock = (minutes) => {
      const m = ((minutes % 1440) + 1440) % 1440;
      return `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
    };
    const minute = local.getHours() * 60 + local.getMinutes();
    await page.goto(`${base}/?view=palavras`);
    await page.getByLabel("Das", { exact: true }).fill(clock(minute - 60));
    await page.getByLabel("até", { exact: true }).fill(clock(minute + 60));
    await page.getByRole("button", { name: "Salvar regras" }).click();
    await notice().filter({ hasText: "Regras dos alertas salvas." }).waitFor();
    assert.equal(setting("quiet_hours_start"), clock(minute - 60));
    assert.equal(setting("quiet_hours_end"), clock(minute + 60));
    const before = botRequests.length;
    post(kGroup, { id: 20, date: Math.floor(Date.now() / 1000), text: "bug de madrugada", sender_user_id: 501 });
    await until("the quiet alert", () => stored(kGroup, 20).includes("held: quiet_hours"));
    assert.equal(stored(kGroup, 20), 'bug | bug | {"bot": "delivered", "desktop": "held: quiet_hours", "saved_messages": "delivered"}');
    assert.equal(sql("SELECT delivery_status FROM occurrences WHERE message_id=20"), "delivered");
    assert.equal(botRequests.length, before + 1);
    assert.equal(JSON.parse(botRequests.at(-1).body).disable_notification, true);
    assert.equal(JSON.parse(botRequests[0].body).disable_notification, false);
    await page.goto(`${base}/`);
    const card = page.locator("#alert-list .alert", { hasText: "bug de madrugada" });
    await card.locator(".quiet-held", { hasText: "silenciado: horário de silêncio" }).waitFor();
    await shot("quiet-hours-alert");
  });
  if (rulesMonitor) rulesMonitor.kill("SIGTERM");
  botServer.close();

  await step("the page loads nothing from outside and runs without script errors or policy violations", async () => {
    assert.deepEqual(foreign, []);
    assert.deepEqual(scriptErrors, []);
    assert.deepEqual(policyViolations, []);
  });
} catch (error) {
  failures.push("set-up");
  console.log(error.stack);
} finally {
  if (browser) await browser.close();
  if (rulesMonitor && rulesMonitor.exitCode === null) rulesMonitor.kill("SIGTERM");
  dashboard.kill("SIGTERM");
  fs.rmSync(dataDir, { recursive: true, force: true });
}

if (failures.length) {
  console.log(`\n${failures.length} failed: ${failures.join("; ")}`);
  process.exit(1);
}
console.log(`\nall passed; screenshots in ${shots}`);
