// Browser test of the demo site: headless Chromium (Debian's package, driven
// by playwright-core) follows every link and form of the index page and logs
// in and out through the login box, against a real zodere4-server.
//
// Environment: ZODERE4_SERVER, ZODERE4_LIB, ZODERE4_CLAVE, ZODERE4_DEMO (the
// built demo site); CHROMIUM overrides /usr/bin/chromium.  Without a browser
// the test is skipped (exit 77), except in CI (CI=true), where it fails.
'use strict';
const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SALTAR = 77;
const enCI = process.env.CI === 'true';
const navegador = process.env.CHROMIUM || '/usr/bin/chromium';

function faltaAlgo(motivo) {
  console.error(`browser test: ${motivo}`);
  process.exit(enCI ? 1 : SALTAR);
}

let playwright;
try {
  playwright = require('playwright-core');
} catch (e) {
  faltaAlgo('playwright-core is not installed (run npm ci in tests/browser)');
}
if (!fs.existsSync(navegador)) faltaAlgo(`${navegador} is missing (apt-get install chromium)`);

function entorno(nombre) {
  const v = process.env[nombre];
  if (!v) throw new Error(`${nombre} is not set`);
  return v;
}

function puertoLibre() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function esperarPuerto(puerto, proceso) {
  const limite = Date.now() + 10000;
  while (Date.now() < limite) {
    if (proceso.exitCode !== null) throw new Error(`server exited with ${proceso.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(puerto, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('server did not start');
}

// A settings file for the built demo site on a free port.
function prepararSitio(dir, puerto) {
  const demo = entorno('ZODERE4_DEMO');
  const ajustes = [
    `server.puerto = ${puerto}`,
    `server.raiz = ${path.join(demo, 'www')}`,
    `server.mime = ${path.join(demo, 'mime.tab')}`,
    'server.log.accesos = accesos.log',
    'server.traza = traza.log',
    'server.pagina = ./index.html',
    'server.pagina.no.encontrada = ./noesta.html',
    'server.cgi.extension = .cgi',
    'server.directorio.cgi = ./cgi-bin',
    `server.modulo.app4 = ${entorno('ZODERE4_LIB')} /app4.login /app4.logoff`,
    'app4.cuentas = cuentas',
    // The test may run as root; a root server without a user refuses CGI programs.
    'server.permitir.root = si',
  ];
  fs.writeFileSync(path.join(dir, 'sitio.conf'), ajustes.join('\n') + '\n');
  return {demo};
}

// A fresh account; the tool shows the random password on standard error.
function crearCuenta(dir) {
  const r = spawnSync(entorno('ZODERE4_CLAVE'), ['--generar', 'visita'],
    {encoding: 'utf8'});
  if (r.status !== 0) throw new Error(`zodere4-clave failed: ${r.stderr}`);
  fs.writeFileSync(path.join(dir, 'cuentas'), r.stdout, {mode: 0o600});
  const linea = r.stderr.split('\n').find((l) => l.startsWith('clave:'));
  return linea.slice('clave:'.length).trim();
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zodere4-navegador-'));
  const puerto = await puertoLibre();
  const {demo} = prepararSitio(dir, puerto);
  const clave = crearCuenta(dir);
  const errores = fs.openSync(path.join(dir, 'stderr.txt'), 'w');
  const servidor = spawn(entorno('ZODERE4_SERVER'), ['-c', path.join(dir, 'sitio')],
    {stdio: ['ignore', 'ignore', errores]});
  let contexto;
  try {
    await esperarPuerto(puerto, servidor);
    contexto = await playwright.chromium.launchPersistentContext(path.join(dir, 'perfil'), {
      executablePath: navegador,
      headless: true,
      acceptDownloads: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const pagina = contexto.pages()[0] || await contexto.newPage();
    const inicio = `http://127.0.0.1:${puerto}/`;
    const texto = async (sel) => (await pagina.locator(sel).textContent()).trim();

    let r = await pagina.goto(inicio);
    assert.equal(r.status(), 200);
    assert.match(await pagina.title(), /zodere4/);

    // Every link of the index page.
    await pagina.click('#enlace-texto');
    assert.match(await pagina.textContent('body'), /Este es un archivo de texto/);
    await pagina.goto(inicio);
    [r] = await Promise.all([pagina.waitForNavigation(), pagina.click('#enlace-noesta')]);
    assert.equal(r.status(), 404);
    assert.equal(await texto('#noesta'), 'No encontrado');
    await pagina.goto(inicio);
    await pagina.click('#enlace-saludo');
    assert.equal(await texto('#saludo'), 'Hola, Ana!');
    assert.equal(await texto('#color'), 'Color preferido: verde');
    await pagina.goto(inicio);
    await pagina.click('#enlace-hora');
    assert.match(await pagina.textContent('body'), /Metodo: GET\s+Consulta: desde=inicio/);
    await pagina.goto(inicio);
    const [descarga] = await Promise.all([pagina.waitForEvent('download'), pagina.click('#enlace-descarga')]);
    const bajado = path.join(dir, 'bajado.csv');
    await descarga.saveAs(bajado);
    assert.deepEqual(fs.readFileSync(bajado), fs.readFileSync(path.join(demo, 'www', 'archivos', 'datos.csv')));

    // The GET form, with characters that need percent-encoding.
    await pagina.fill('#get-nombre', 'María José');
    await pagina.fill('#get-color', 'azul & <rojo>');
    await Promise.all([pagina.waitForNavigation(), pagina.click('#get-enviar')]);
    assert.match(pagina.url(), /\/saludo\.cgi\?nombre=Mar%C3%ADa\+Jos%C3%A9&color=/);
    assert.equal(await texto('#saludo'), 'Hola, María José!');
    assert.equal(await texto('#color'), 'Color preferido: azul & <rojo>');

    // The POST form.
    await pagina.goto(inicio);
    await pagina.fill('#post-asunto', 'Prueba');
    await pagina.fill('#post-texto', 'línea uno = dos');
    await Promise.all([pagina.waitForNavigation(), pagina.click('#post-enviar')]);
    assert.equal(await texto('#asunto'), 'Prueba');
    assert.equal(await texto('#texto'), 'línea uno = dos');

    // The login box: a refused login, then in and out.
    await pagina.goto(inicio);
    const estado = pagina.locator('#login-estado');
    await pagina.fill('#login-usuario', 'visita');
    await pagina.fill('#login-clave', 'equivocada');
    await pagina.click('#login-entrar');
    await pagina.waitForFunction(() => document.getElementById('login-estado').textContent.startsWith('error'));
    assert.equal(await estado.textContent(), 'error: Usuario o clave erronea!');
    await pagina.fill('#login-clave', clave);
    await pagina.click('#login-entrar');
    await pagina.waitForFunction(() => document.getElementById('login-estado').textContent.includes('abierta'));
    assert.equal(await estado.textContent(), 'sesión 0 abierta');
    assert.match(await texto('#login-respuesta'), /^\{"ret":0,"sid":0,"llogin":\d+\}$/);
    await pagina.click('#login-salir');
    await pagina.waitForFunction(() => document.getElementById('login-estado').textContent.includes('cerrada'));
    assert.equal(await estado.textContent(), 'sesión 0 cerrada');
    assert.equal(await texto('#login-respuesta'), '{"ret":0}');
  } finally {
    if (contexto) await contexto.close();
    servidor.kill('SIGTERM');
    const rc = servidor.exitCode !== null ? servidor.exitCode
      : await new Promise((resolve) => servidor.on('exit', (code) => resolve(code)));
    fs.closeSync(errores);
    const salida = fs.readFileSync(path.join(dir, 'stderr.txt'), 'utf8');
    fs.rmSync(dir, {recursive: true, force: true});
    assert.equal(rc, 0, `server exit status ${rc}: ${salida}`);
  }
  console.log('browser test: every link, both forms and the login box work');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
