// A js-libp2p node that the peer-network tests run as an independent peer.
// It reads one JSON command a line on stdin and answers one JSON line each
// on stdout; it listens on 127.0.0.1 only, or with --mdns on every IPv4
// interface with mDNS discovery on; with --kad it runs Kademlia in server
// mode. It also speaks the node's own request-response protocol, written
// here from its wire format alone. Usage: node node.mjs [--mdns] [--kad] [seed-hex]

// Some of the pinned packages call Promise.withResolvers, which Node 20 lacks.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((yes, no) => { resolve = yes; reject = no })
    return { promise, resolve, reject }
  }
}

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify, identifyPush } = await import('@libp2p/identify')
const { mdns } = await import('@libp2p/mdns')
const { kadDHT, passthroughMapper } = await import('@libp2p/kad-dht')
const { ping } = await import('@libp2p/ping')
const { generateKeyPairFromSeed } = await import('@libp2p/crypto/keys')
const { peerIdFromPrivateKey } = await import('@libp2p/peer-id')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')
const { createHash } = await import('node:crypto')
const { readFile } = await import('node:fs/promises')
const { openSync, writeSync, closeSync } = await import('node:fs')
const path = await import('node:path')

const echoProtocol = '/ovro/test/echo/1.0.0'
const say = (message) => process.stdout.write(JSON.stringify(message) + '\n')
// The test that reads these lines may already be gone.
process.stdout.on('error', () => process.exit(0))
const fromHex = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'))

async function keyFromSeed (hex) {
  return generateKeyPairFromSeed('Ed25519', fromHex(hex))
}

const options = {
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), identifyPush: identifyPush() },
  // Its default rate limit of five inbound connections a second per host
  // would refuse the benchmark's and the tests' loopback dials.
  connectionManager: { inboundConnectionThreshold: Infinity, maxConnections: 1000, maxIncomingPendingConnections: 1000 }
}
const flags = process.argv.slice(2).filter((a) => a.startsWith('--'))
const seed = process.argv.slice(2).find((a) => !a.startsWith('--'))
if (seed) options.privateKey = await keyFromSeed(seed)
if (flags.includes('--mdns')) {
  options.addresses.listen = ['/ip4/0.0.0.0/tcp/0']
  options.peerDiscovery = [mdns({ interval: 1000 })]
}
if (flags.includes('--kad')) {
  options.services.ping = ping()
  // Its default mapper drops private addresses, which are all a loopback
  // test has.
  options.services.dht = kadDHT({ clientMode: false, peerInfoMapper: passthroughMapper })
}
// Discovery events say how long after the node was made they came.
const madeAt = performance.now()
const node = await createLibp2p(options)

// Echoes every byte back, then closes its half.
await node.handle(echoProtocol, ({ stream }) => {
  stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
}, { maxInboundStreams: 1024 })

// The request-response protocol: a tag byte and 16-bit big-endian texts; a
// file answer is its name, then chunks of a 32-bit length, the data and a
// last flag, ended by a flag of 1 or a length of 0.
const requestProtocol = '/ovro/request-response/1.0.0'
let sharedFolder = null

class Reader {
  constructor (source) {
    this.pieces = source[Symbol.asyncIterator]()
    this.held = Buffer.alloc(0)
  }

  async exact (n) {
    while (this.held.length < n) {
      const { value, done } = await this.pieces.next()
      if (done) throw new Error('the stream ended early')
      this.held = Buffer.concat([this.held, Buffer.from(value.subarray())])
    }
    const out = this.held.subarray(0, n)
    this.held = this.held.subarray(n)
    return out
  }

  async text () {
    const n = (await this.exact(2)).readUInt16BE(0)
    return (await this.exact(n)).toString('utf8')
  }
}

const textField = (text) => {
  const bytes = Buffer.from(text, 'utf8')
  const count = Buffer.alloc(2)
  count.writeUInt16BE(bytes.length)
  return Buffer.concat([count, bytes])
}

const chunkHead = (length) => {
  const head = Buffer.alloc(4)
  head.writeUInt32BE(length)
  return head
}

async function * fileAnswer (name) {
  const content = await readFile(path.join(sharedFolder, path.basename(name)))
  yield Buffer.concat([Buffer.from([2]), textField(name)])
  let at = 0
  for (;;) {
    const piece = content.subarray(at, at + 4096)
    at += piece.length
    if (piece.length === 0) {
      yield chunkHead(0)
      return
    }
    const last = piece.length < 4096
    yield Buffer.concat([chunkHead(piece.length), piece, Buffer.from([last ? 1 : 0])])
    if (last) return
  }
}

await node.handle(requestProtocol, async ({ stream, connection }) => {
  try {
    const reader = new Reader(stream.source)
    const tag = (await reader.exact(1))[0]
    if (tag > 3) throw new Error('unknown request tag')
    const text = await reader.text()
    say({ event: 'served', peer: connection.remotePeer.toString(), tag, text })
    const answers = ['News about ' + text + '...', 'Info about ' + text + '...', null, 'Content of book ' + text + '...']
    const out = tag === 2 ? fileAnswer(text) : [Buffer.concat([Buffer.from([tag]), textField(answers[tag])])]
    await stream.sink(out)
  } catch (error) {
    stream.abort(error)
  }
})

// One request of ours and what came back; a file's bytes are hashed, and
// written to `save` when it is given.
async function request (command) {
  const connection = await node.dial(multiaddr(command.addr))
  const stream = await connection.newStream(requestProtocol)
  await stream.sink([Buffer.concat([Buffer.from([command.tag]), textField(command.text)])])
  const reader = new Reader(stream.source)
  const tag = (await reader.exact(1))[0]
  if (tag !== 2) return { tag, text: await reader.text() }
  const name = await reader.text()
  const hash = createHash('sha256')
  const chunks = []
  const file = command.save ? openSync(command.save, 'w') : null
  for (;;) {
    const length = (await reader.exact(4)).readUInt32BE(0)
    if (length === 0) break
    const data = await reader.exact(length)
    hash.update(data)
    if (file !== null) writeSync(file, data)
    const flag = (await reader.exact(1))[0]
    chunks.push([length, flag])
    if (flag === 1) break
  }
  if (file !== null) closeSync(file)
  return { tag, name, chunks: command.save ? chunks.length : chunks, sha256: hash.digest('hex') }
}

node.addEventListener('connection:open', (event) => {
  say({ event: 'connected', peer: event.detail.remotePeer.toString() })
})

node.addEventListener('peer:discovery', (event) => {
  say({ event: 'discovered', peer: event.detail.id.toString(), addrs: event.detail.multiaddrs.map((a) => a.toString()), at_ms: performance.now() - madeAt })
})

// What identify, asked or pushed, told the node of a peer.
node.addEventListener('peer:identify', (event) => {
  const result = event.detail
  say({
    event: 'identified',
    peer: result.peerId.toString(),
    protocols: result.protocols,
    addrs: result.listenAddrs.map((a) => a.toString()),
    observed: result.observedAddr ? result.observedAddr.toString() : null,
    protocolVersion: result.protocolVersion ?? null,
    agentVersion: result.agentVersion ?? null
  })
})

// Sends `size` bytes of a pattern on one stream and checks the echo.
async function echoOnce (connection, size, salt) {
  const stream = await connection.newStream(echoProtocol, { maxOutboundStreams: 1024 })
  const data = Buffer.alloc(size)
  for (let i = 0; i < size; i++) data[i] = (i * 31 + salt) & 0xff
  const chunk = 64 * 1024
  const writing = stream.sink((async function * () {
    for (let at = 0; at < size; at += chunk) yield data.subarray(at, Math.min(size, at + chunk))
  })())
  let received = 0
  let intact = true
  for await (const piece of stream.source) {
    const bytes = Buffer.from(piece.subarray())
    if (received + bytes.length > size || !bytes.equals(data.subarray(received, received + bytes.length))) intact = false
    received += bytes.length
  }
  await writing
  return intact && received === size
}

async function run (command) {
  switch (command.cmd) {
    case 'peer-id':
      return { peer: peerIdFromPrivateKey(await keyFromSeed(command.seed)).toString() }
    case 'dial': {
      const connection = await node.dial(multiaddr(command.addr))
      return { peer: connection.remotePeer.toString() }
    }
    case 'echo': {
      const connection = await node.dial(multiaddr(command.addr))
      const runs = []
      for (let i = 0; i < command.streams; i++) runs.push(echoOnce(connection, command.bytes, i))
      const results = await Promise.all(runs)
      return { intact: results.filter(Boolean).length }
    }
    // The benchmark's work: fresh connections one after another, and one
    // stream's echo, timed here as ours are timed in C++.
    case 'setups': {
      const ms = []
      for (let i = 0; i < command.count; i++) {
        const began = performance.now()
        const connection = await node.dial(multiaddr(command.addr), { force: true })
        ms.push(performance.now() - began)
        await connection.close()
      }
      return { ms }
    }
    case 'throughput': {
      const connection = await node.dial(multiaddr(command.addr))
      const began = performance.now()
      const intact = await echoOnce(connection, command.bytes, 0)
      return { ms: performance.now() - began, intact }
    }
    // The identify benchmark's work: exchanges one after another on one
    // connection, timed here as ours are timed in C++.
    case 'identifies': {
      // The exchange the connection's opening runs comes first: one
      // identify stream at a time is allowed.
      const address = multiaddr(command.addr)
      const first = new Promise((resolve) => {
        const seen = (event) => {
          if (event.detail.peerId.toString() !== address.getPeerId()) return
          node.removeEventListener('peer:identify', seen)
          resolve()
        }
        node.addEventListener('peer:identify', seen)
      })
      const connection = await node.dial(address)
      await first
      const ms = []
      for (let i = 0; i < command.count; i++) {
        const began = performance.now()
        await node.services.identify.identify(connection)
        ms.push(performance.now() - began)
      }
      return { ms }
    }
    // A closest-peers query once a peer is in the routing table; answers
    // what each peer that responded listed.
    case 'closest': {
      const dht = node.services.dht
      for (let i = 0; i < 200 && dht.routingTable.size === 0; i++) await new Promise((resolve) => setTimeout(resolve, 50))
      const responses = []
      for await (const event of dht.getClosestPeers(fromHex(command.key), { signal: AbortSignal.timeout(20000) })) {
        if (event.name !== 'PEER_RESPONSE') continue
        responses.push({
          from: event.from.toString(),
          closer: event.closer.map((p) => ({ peer: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) }))
        })
      }
      return { responses }
    }
    case 'share':
      sharedFolder = command.dir
      return {}
    case 'request':
      return await request(command)
    // The request-response benchmark's work, timed here as ours is in C++:
    // news round trips one after another, or one file fetched and written.
    case 'round-trips': {
      await node.dial(multiaddr(command.addr))
      const ms = []
      for (let i = 0; i < command.count; i++) {
        const began = performance.now()
        await request({ addr: command.addr, tag: 0, text: 'Hello from client' })
        ms.push(performance.now() - began)
      }
      return { ms }
    }
    case 'fetch': {
      await node.dial(multiaddr(command.addr))
      const began = performance.now()
      const got = await request({ addr: command.addr, tag: 2, text: command.name, save: command.save })
      return { ms: performance.now() - began, sha256: got.sha256 }
    }
    default:
      throw new Error('unknown command ' + command.cmd)
  }
}

say({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const lines = readline.createInterface({ input: process.stdin })
for await (const line of lines) {
  const command = JSON.parse(line)
  try {
    say({ id: command.id, ok: true, ...(await run(command)) })
  } catch (error) {
    say({ id: command.id, ok: false, error: String(error && error.message) })
  }
}
await node.stop()
process.exit(0)
