// A fake of the analytics service's ingestion endpoint on 127.0.0.1: it
// answers the browser client's configuration and flag requests with empty
// answers and records every captured event, whatever the body's encoding.
'use strict';

const http = require('node:http');
const zlib = require('node:zlib');

function decodeBody(url, headers, raw) {
  const compression = url.searchParams.get('compression') || '';
  let data = raw;
  if (compression === 'gzip-js' || compression === 'gzip' || headers['content-encoding'] === 'gzip') {
    data = zlib.gunzipSync(raw);
  }
  let text = data.toString('utf8');
  if ((headers['content-type'] || '').includes('application/x-www-form-urlencoded') || /^data=/.test(text)) {
    const form = new URLSearchParams(text);
    text = form.get('data') || '';
    if (compression === 'base64' || !/^[[{]/.test(text)) text = Buffer.from(text, 'base64').toString('utf8');
  }
  if (!text) return null;
  return JSON.parse(text);
}

async function startFakeIngestion() {
  const requests = [];
  const events = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const cors = {
        'Access-Control-Allow-Origin': req.headers.origin || '*',
        'Access-Control-Allow-Credentials': 'true',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '*',
      };
      const record = { method: req.method, path: url.pathname, query: url.search };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end();
        return;
      }
      requests.push(record);
      const json = (body) => {
        res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      if (
        url.pathname.startsWith('/array/') ||
        url.pathname.startsWith('/decide') ||
        url.pathname.startsWith('/flags')
      ) {
        json(
          url.pathname.startsWith('/array/')
            ? {}
            : { featureFlags: {}, featureFlagPayloads: {}, errorsWhileComputingFlags: false }
        );
        return;
      }
      try {
        const body = decodeBody(url, req.headers, Buffer.concat(chunks));
        const batch = Array.isArray(body) ? body : body && Array.isArray(body.batch) ? body.batch : body ? [body] : [];
        for (const e of batch) events.push(e);
        record.events = batch.length;
      } catch (err) {
        record.error = String(err);
      }
      json({ status: 1 });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    host: `http://127.0.0.1:${server.address().port}`,
    requests,
    events,
    // Our own events, without the client's internal ones ($identify, $set ...).
    named: () => events.filter((e) => e && typeof e.event === 'string' && !e.event.startsWith('$')),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

module.exports = { startFakeIngestion };
