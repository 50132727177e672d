// Browser test of the demo site: headless Chromium (Debian's package, driven
// by playwright-core) follows every link and form of the index page and logs
// in and out through the login box, against a real zodere4-server, once over
// plain HTTP and once over HTTPS with a certificate made for the run, where
// the page must come over HTTP/2.  Both times the site must load over fewer
// TCP connections than requests: a relay in front of the server counts the
// connections, the access log the requests.
//
// Environment: ZODERE4_SERVER, ZODERE4_LIB, ZODERE4_CLAVE, ZODERE4_DEMO (the
// built demo site); CHROMIUM overrides /usr/bin/chromium.  Without a browser
// the test is skipped (exit 77), except in CI (CI=true), where it fails.
'use strict';
const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const crypto = require('node:crypto');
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

// A settings file for the built demo site on free ports, named after the
// scheme the run uses; the access log is named after it too.
function prepararSitio(dir, esquema, puertos, certificado) {
  const demo = entorno('ZODERE4_DEMO');
  const ajustes = [
    `server.puerto = ${puertos.http}`,
    `server.tls.puerto = ${puertos.https}`,
    `server.tls.certificado = ${certificado.cert}`,
    `server.tls.clave = ${certificado.clave}`,
    `server.raiz = ${path.join(demo, 'www')}`,
    `server.mime = ${path.join(demo, 'mime.tab')}`,
    `server.log.accesos = accesos-${esquema}.log`,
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
  const archivo = path.join(dir, `sitio-${esquema}.conf`);
  fs.writeFileSync(archivo, ajustes.join('\n') + '\n');
  return {demo, archivo, accesos: path.join(dir, `accesos-${esquema}.log`)};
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

// A self-signed certificate for 127.0.0.1, as the demo makes its own, and
// the base64 SHA-256 of its public key: Chromium accepts a certificate with
// that key and no other.
function crearCertificado(dir) {
  const cert = path.join(dir, 'certificado.pem');
  const clave = path.join(dir, 'clave.pem');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', clave, '-out', cert], {encoding: 'utf8'});
  if (r.status !== 0) throw new Error(`openssl failed: ${r.error || r.stderr}`);
  fs.chmodSync(clave, 0o600);
  const publica = new crypto.X509Certificate(fs.readFileSync(cert)).publicKey.export({type: 'spki', format: 'der'});
  return {cert, clave, spki: crypto.createHash('sha256').update(publica).digest('base64')};
}

// A TCP relay to `destino` that counts the connections it accepts: each
// is one connection the server accepts, whatever is spoken over it.
async function relevo(destino) {
  const r = {conexiones: 0};
  r.servidor = net.createServer({allowHalfOpen: true}, (cliente) => {
    r.conexiones++;
    const servidor = net.connect({port: destino, host: '127.0.0.1', allowHalfOpen: true});
    cliente.pipe(servidor);
    servidor.pipe(cliente);
    const cortar = () => { cliente.destroy(); servidor.destroy(); };
    for (const s of [cliente, servidor]) {
      s.on('error', cortar);
      s.on('close', cortar);
    }
  });
  await new Promise((resolve) => r.servidor.listen(0, '127.0.0.1', resolve));
  r.puerto = r.servidor.address().port;
  return r;
}

// Every link and form of the index page and the login box, at `inicio`.
async function recorrer(pagina, inicio, demo, dir, clave) {
  const texto = async (sel) => (await pagina.locator(sel).textContent()).trim();

  let r = await pagina.goto(inicio);
  assert.equal(r.status(), 200);
  assert.match(await pagina.title(), /zodere4/);
  const {protocol} = await r.securityDetails() || {};
  if (inicio.startsWith('https:')) assert.match(protocol, /^TLS 1\.[23]$/);
  else assert.equal(protocol, undefined);
  // HTTPS brings the page over HTTP/2 (ALPN); plain HTTP stays HTTP/1.1.
  const protocolo = await pagina.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  assert.equal(protocolo, inicio.startsWith('https:') ? 'h2' : 'http/1.1');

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
}

// One run: a fresh server (so the login module's first session is 0 again)
// and a fresh browser, the site walked over `esquema` through the relay.
async function correr(dir, esquema, clave, certificado) {
  const puertos = {http: await puertoLibre(), https: await puertoLibre()};
  const {demo, archivo, accesos} = prepararSitio(dir, esquema, puertos, certificado);
  const salidaErrores = path.join(dir, `stderr-${esquema}.txt`);
  const errores = fs.openSync(salidaErrores, 'w');
  const servidor = spawn(entorno('ZODERE4_SERVER'), ['-c', archivo], {stdio: ['ignore', 'ignore', errores]});
  let contexto;
  let cuenta;
  try {
    await esperarPuerto(puertos.https, servidor);
    cuenta = await relevo(puertos[esquema]);
    contexto = await playwright.chromium.launchPersistentContext(path.join(dir, `perfil-${esquema}`), {
      executablePath: navegador,
      headless: true,
      acceptDownloads: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${certificado.spki}`],
    });
    const pagina = contexto.pages()[0] || await contexto.newPage();
    await recorrer(pagina, `${esquema}://127.0.0.1:${cuenta.puerto}/`, demo, dir, clave);
  } finally {
    if (contexto) await contexto.close();
    if (cuenta) cuenta.servidor.close();
    servidor.kill('SIGTERM');
    const rc = servidor.exitCode !== null ? servidor.exitCode
      : await new Promise((resolve) => servidor.on('exit', (code) => resolve(code)));
    fs.closeSync(errores);
    assert.equal(rc, 0, `server exit status ${rc}: ${fs.readFileSync(salidaErrores, 'utf8')}`);
  }
  // The access log is whole once the server has stopped: a line a request.
  const peticiones = fs.readFileSync(accesos, 'utf8').split('\n').filter((l) => l !== '').length;
  assert.ok(cuenta.conexiones > 0 && cuenta.conexiones < peticiones,
    `${esquema}: ${peticiones} requests over ${cuenta.conexiones} connections`);
  console.log(`browser test: ${esquema}: ${peticiones} requests over ${cuenta.conexiones} connections`);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zodere4-navegador-'));
  try {
    const clave = crearCuenta(dir);
    const certificado = crearCertificado(dir);
    await correr(dir, 'http', clave, certificado);
    await correr(dir, 'https', clave, certificado);
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
  console.log('browser test: every link, both forms and the login box work over HTTP and HTTPS');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
