// Runs the AT Protocol's reference servers (identity directory, personal data server, app view)
// on 127.0.0.1 for the relay's bluesky tests, with a small proxy in front of the data server that
// counts the calls it passes and can answer a rate limit or an expired token on demand.
//
// Environment: DB_POSTGRES_URL and REDIS_HOST (the test's own PostgreSQL and redis-server);
// argument: the PostgreSQL schema to use. Prints one JSON line once the network is seeded and
// indexed, then answers one JSON line for each JSON command read on stdin; ends when stdin
// closes or on {"op":"quit"}, stopping everything it started.
'use strict'

const dns = require('node:dns')
const http = require('node:http')
const net = require('node:net')
const readline = require('node:readline')

// Every server the network starts listens on loopback only, whatever it asks for.
const listen = net.Server.prototype.listen
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' && (args.length === 1 || typeof args[1] === 'function')) {
    args.splice(1, 0, '127.0.0.1')
  } else if (args[0] && typeof args[0] === 'object' && args[0].port !== undefined) {
    args[0] = { ...args[0], host: '127.0.0.1' }
  }
  return listen.apply(this, args)
}
dns.setDefaultResultOrder('ipv4first')

const { TestNetwork } = require('@atproto/dev-env')
const { AtpAgent, RichText } = require('@atproto/api')

const USERS = ['alice', 'bob', 'carol']

function loopback(url) {
  return url.replace('//localhost:', '//127.0.0.1:')
}

function subjectOf(authorization) {
  const token = (authorization || '').replace(/^Bearer /, '')
  const parts = token.split('.')
  if (parts.length !== 3) return null
  try {
    return JSON.parse(Buffer.from(parts[1], 'base64url').toString()).sub || null
  } catch {
    return null
  }
}

// The proxy: forwards everything to the data server, counting calls by XRPC method.
function startProxy(target) {
  const state = { counts: {}, limitedFor: 0, failing: 0, seen: new Map(), expired: new Set() }
  const server = http.createServer((req, res) => {
    const method = (req.url.match(/^\/xrpc\/([^?]+)/) || [])[1] || req.url
    state.counts[method] = (state.counts[method] || 0) + 1
    const token = (req.headers.authorization || '').replace(/^Bearer /, '')
    const sub = subjectOf(req.headers.authorization)
    if (sub && token && method !== 'com.atproto.server.refreshSession') {
      if (!state.seen.has(token)) state.seen.set(token, sub)
    }
    if (state.limitedFor > 0) {
      const reset = Math.floor(Date.now() / 1000) + state.limitedFor
      state.limitedFor = 0
      res.writeHead(429, {
        'content-type': 'application/json',
        'ratelimit-limit': '3000',
        'ratelimit-remaining': '0',
        'ratelimit-reset': String(reset),
        'ratelimit-policy': '3000;w=300',
      })
      res.end(JSON.stringify({ error: 'RateLimitExceeded', message: 'Rate Limit Exceeded' }))
      return
    }
    if (state.failing > 0) {
      state.failing--
      res.writeHead(503, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ error: 'InternalServerError', message: 'Service Unavailable' }))
      return
    }
    if (token && state.expired.has(token)) {
      res.writeHead(400, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ error: 'ExpiredToken', message: 'Token has expired' }))
      return
    }
    const url = new URL(req.url, target)
    const headers = { ...req.headers, host: url.host }
    const upstream = http.request(url, { method: req.method, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers)
      answer.pipe(res)
    })
    upstream.on('error', () => {
      res.writeHead(502)
      res.end()
    })
    req.pipe(upstream)
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      state.server = server
      state.url = `http://127.0.0.1:${server.address().port}`
      resolve(state)
    })
  })
}

async function seed(network) {
  const sc = network.getSeedClient()
  const users = {}
  for (const name of USERS) {
    const password = `${name}-pass`
    const account = await sc.createAccount(name, {
      handle: `${name}.test`,
      email: `${name}@example.com`,
      password,
    })
    users[name] = { did: account.did, handle: account.handle, password }
  }
  await sc.createProfile(users.alice.did, 'Alice', 'reads everything')
  await sc.createProfile(users.bob.did, 'Bob', 'posts now and then')
  await sc.follow(users.alice.did, users.bob.did)
  await sc.follow(users.alice.did, users.carol.did)
  await sc.follow(users.bob.did, users.alice.did)
  const first = await sc.post(users.bob.did, 'bob: the first post')
  await sc.post(users.carol.did, 'carol: a later post')
  await sc.reply(users.carol.did, first.ref, first.ref, 'carol: a reply to bob')
  await network.processAll()
  return { users, firstPost: first.ref.raw }
}

async function agent(ctx, name, password) {
  const a = new AtpAgent({ service: ctx.pdsUrl })
  await a.login({ identifier: `${name}.test`, password: password || ctx.seeded.users[name].password })
  return a
}

const commands = {
  async processAll(ctx) {
    await ctx.network.processAll()
    return {}
  },
  // An app password made the way a person makes one: signed in with the account's password.
  async appPassword(ctx, { user, name }) {
    const a = await agent(ctx, user)
    const { data } = await a.com.atproto.server.createAppPassword({ name })
    return { password: data.password }
  },
  async revokeAppPassword(ctx, { user, name }) {
    const a = await agent(ctx, user)
    await a.com.atproto.server.revokeAppPassword({ name })
    return {}
  },
  // A post made with the network's own client; its facets found by the network's own library.
  async post(ctx, { user, text, reply }) {
    const a = await agent(ctx, user)
    const rt = new RichText({ text })
    await rt.detectFacets(a)
    const record = { text: rt.text, facets: rt.facets, createdAt: new Date().toISOString() }
    if (reply) record.reply = reply
    const { data } = await a.com.atproto.repo.createRecord({
      repo: a.session.did,
      collection: 'app.bsky.feed.post',
      record,
    })
    await ctx.network.processAll()
    return { uri: data.uri, cid: data.cid }
  },
  // The author's feed as the app view itself serves it, not through the relay.
  async authorFeed(ctx, { actor }) {
    await ctx.network.processAll()
    const { data } = await ctx.appView.app.bsky.feed.getAuthorFeed({ actor, limit: 50 })
    return { feed: data.feed }
  },
  async record(ctx, { uri }) {
    const [, , repo, collection, rkey] = uri.split('/')
    const a = new AtpAgent({ service: ctx.pdsUrl })
    const { data } = await a.com.atproto.repo.getRecord({ repo, collection, rkey })
    return { value: data.value }
  },
  // The user's unread notification count as the network's own client reads it.
  async unread(ctx, { user }) {
    await ctx.network.processAll()
    const a = await agent(ctx, user)
    const { data } = await a.app.bsky.notification.getUnreadCount()
    return { count: data.count }
  },
  async counts(ctx) {
    return { counts: ctx.proxy.counts }
  },
  async fail(ctx, { times }) {
    ctx.proxy.failing = times
    return {}
  },
  async rateLimit(ctx, { seconds }) {
    ctx.proxy.limitedFor = seconds
    return {}
  },
  // Every access token of the user seen so far is answered as expired from now on.
  async expire(ctx, { user }) {
    const did = ctx.seeded.users[user].did
    let n = 0
    for (const [token, sub] of ctx.proxy.seen) {
      if (sub === did) {
        ctx.proxy.expired.add(token)
        n++
      }
    }
    // Tokens are signed claims to the second: one issued within the same second would be this
    // very token again, so the answer waits for the next second.
    await new Promise((resolve) => setTimeout(resolve, 1005 - (Date.now() % 1000)))
    return { tokens: n }
  },
}

async function main() {
  const schema = process.argv[2] || 'quillet'
  const started = Date.now()
  const network = await TestNetwork.create({ dbPostgresSchema: schema })
  const created = Date.now()
  const pdsUrl = loopback(network.pds.url)
  const ctx = { network, pdsUrl, appView: new AtpAgent({ service: loopback(network.bsky.url) }) }
  ctx.seeded = await seed(network)
  ctx.proxy = await startProxy(pdsUrl)
  const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
  out({
    ready: true,
    pds: pdsUrl,
    appView: loopback(network.bsky.url),
    proxy: ctx.proxy.url,
    users: ctx.seeded.users,
    firstPost: ctx.seeded.firstPost,
    startMs: created - started,
    seedMs: Date.now() - created,
  })

  let closing = null
  const close = () => {
    if (!closing) {
      closing = (async () => {
        ctx.proxy.server.close()
        await network.close()
        process.exit(0)
      })()
    }
    return closing
  }
  const lines = readline.createInterface({ input: process.stdin })
  // One command at a time, in order: the test waits for each answer anyway.
  let queue = Promise.resolve()
  lines.on('line', (line) => {
    queue = queue.then(async () => {
      let cmd
      try {
        cmd = JSON.parse(line)
      } catch {
        return out({ error: 'not JSON' })
      }
      if (cmd.op === 'quit') return close()
      const run = commands[cmd.op]
      if (!run) return out({ error: `unknown op ${cmd.op}` })
      try {
        out(await run(ctx, cmd))
      } catch (e) {
        out({ error: String(e && e.message ? e.message : e) })
      }
    })
  })
  lines.on('close', () => queue.then(close))
  process.on('SIGTERM', close)
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }) + '\n')
  process.exit(1)
})
