// A private network of N hosts on this machine, for tests that need several
// nodes each with its own identity and addresses. Needs root.
//
// Every host is a network namespace with loopback and one interface, eth0,
// on <subnet>.0/24 (host i is <subnet>.<i+1>). The eth0s are veth pairs
// whose other ends hang on a bridge inside one more namespace (the hub), so
// nothing is added to the machine's own network: deleting the namespaces
// removes every interface. Hosts have no default route; only their own
// subnet and multicast (224.0.0.0/4 on eth0, flooded by the bridge) reach
// anywhere.
//
// A program started in host i also gets a private mount namespace in which
// a per-host file is bound over the machine-id files, so each host is a
// machine of its own to the node.
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

import { Child } from '../interop/harness.mjs'

// Reason to skip, or null when namespaces can be made.
// support/isolated.sh names why when it had to use a user namespace, where
// uid 0 is not enough for `ip netns`.
export const skipReason = process.env.TAVRIN_NETNS_UNAVAILABLE ||
  (process.getuid?.() === 0 ? null : 'needs root to create network namespaces (CI runs as root)')

const PREFIX = 'tavrin-'
const NAME = /^tavrin-(\d+)-[0-9a-f]+-/
const MACHINE_ID_FILES = ['/etc/machine-id', '/var/lib/dbus/machine-id']

function ip (...args) {
  return execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
}

function namespaces () {
  return ip('netns', 'list').split('\n').map(l => l.split(' ')[0]).filter(Boolean)
}

function alive (pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch (err) {
    return err.code === 'EPERM'
  }
}

// Namespaces and folders left by an earlier run that died before its
// clean-up: their names carry the pid of the process that made them.
function removeStale () {
  for (const name of namespaces()) {
    const m = name.match(NAME)
    if (m != null && !alive(Number(m[1]))) {
      try { ip('netns', 'delete', name) } catch {}
    }
  }
  for (const name of fs.readdirSync(os.tmpdir())) {
    const m = name.match(/^tavrin-net-(\d+)-/)
    if (m != null && !alive(Number(m[1]))) fs.rmSync(path.join(os.tmpdir(), name), { recursive: true, force: true })
  }
}

// The kernel keeps one neighbour (ARP) table for every network namespace
// together, with machine-wide thresholds (1,024 entries by default). A
// fully connected network of N hosts needs about N² entries; past the
// limit the kernel drops entries in use and the bridge silently loses
// packets. The thresholds can be read from any namespace but set only from
// the machine's own.
const NEIGH = ['thresh1', 'thresh2', 'thresh3']

export function neighbourThresholds () {
  const out = ip('ntable', 'show', 'name', 'arp_cache')
  const t = {}
  for (const k of NEIGH) {
    const m = out.match(new RegExp(`\\b${k} (\\d+)`))
    if (m == null) throw new Error(`no ${k} in \`ip ntable show name arp_cache\`:\n${out}`)
    t[k] = Number(m[1])
  }
  return t
}

// The thresholds a network of `count` hosts needs: every host may hold an
// entry for every other one; twice that before the kernel collects in
// earnest, four times as the hard limit. Never below the kernel's defaults.
export function neighbourRoom (count) {
  const entries = (count + 1) ** 2
  return { thresh1: Math.max(128, entries), thresh2: Math.max(512, 2 * entries), thresh3: Math.max(1024, 4 * entries) }
}

// Raises the thresholds (never lowers them) so `count` hosts fit; fails
// naming the command when they are too low and this process cannot change
// them (it runs in a namespace of its own, e.g. under support/isolated.sh).
function ensureNeighbourRoom (count) {
  const want = neighbourRoom(count)
  const have = neighbourThresholds()
  if (have.thresh2 >= want.thresh2 && have.thresh3 >= want.thresh3) return
  const raised = Object.fromEntries(NEIGH.map(k => [k, Math.max(have[k], want[k])]))
  try {
    ip('ntable', 'change', 'name', 'arp_cache', ...NEIGH.flatMap(k => [k, String(raised[k])]))
  } catch (err) {
    const sysctl = NEIGH.map(k => `net.ipv4.neigh.default.gc_${k}=${raised[k]}`).join(' ')
    throw new Error(`${count} hosts need room for ${want.thresh1} neighbour entries, but the machine's ARP table ` +
      `allows ${have.thresh3} (${(err.stderr || err.message).trim()}); as root in the machine's own ` +
      `network namespace run: sysctl -w ${sysctl}`)
  }
}

// Every multicast datagram (an mDNS query or answer) is copied by the bridge
// to each of its N ports, and each copy waits in one per-processor backlog
// of the kernel (net.core.netdev_max_backlog, 1,000 packets by default,
// machine-wide): N nodes answering at once put about N² packets there, and
// the copies past the limit are dropped. Visible and settable only from the
// machine's own network namespace; where it cannot be read, nothing is done.
const BACKLOG = '/proc/sys/net/core/netdev_max_backlog'

export function backlogRoom (count) {
  return Math.max(1000, 2 * (count + 1) ** 2)
}

function ensureBacklogRoom (count) {
  const want = backlogRoom(count)
  let have
  try { have = Number(fs.readFileSync(BACKLOG, 'utf8')) } catch { return }
  if (have >= want) return
  try {
    fs.writeFileSync(BACKLOG, `${want}\n`)
  } catch (err) {
    throw new Error(`${count} hosts need a backlog of ${want} packets, but net.core.netdev_max_backlog is ${have} ` +
      `(${err.message}); as root run: sysctl -w net.core.netdev_max_backlog=${want}`)
  }
}

const live = new Set()

// Last resort when the process exits without destroy() (the interop
// harness kills the children themselves).
process.on('exit', () => {
  for (const network of live) {
    network.removeNamespaces()
    fs.rmSync(network.dir, { recursive: true, force: true })
  }
})

class Host {
  constructor (network, index, ns, address, machineId, machineIdFile) {
    Object.assign(this, { network, index, ns, address, machineId, machineIdFile })
  }

  // The command line that runs `command` inside this host.
  argv (command, args = []) {
    const binds = this.network.bindTargets.map(t => `mount --bind -- "$0" '${t}'`).join(' && ')
    return ['nsenter', [`--net=/run/netns/${this.ns}`, '--',
      'unshare', '--mount', '--propagation', 'private', '--',
      'sh', '-c', `${binds} && exec "$@"`, this.machineIdFile, command, ...args]]
  }

  // Starts a program in this host; options as for Child (env, cwd, stdin).
  // Every process on the way execs the next, so the child's pid is the
  // program's own.
  spawn (command, args = [], options = {}) {
    const child = new Child(...this.argv(command, args), options)
    this.network.children.add(child)
    return child
  }

  // Runs a program to completion; { code, signal, lines, stderr, describe }.
  async run (command, args, timeoutMs = 20_000, options = {}) {
    const child = this.spawn(command, args, options)
    const { code, signal } = await child.wait(timeoutMs)
    return { code, signal, lines: child.lines, stderr: child.stderr, describe: () => child.describe() }
  }
}

export class Network {
  // Use createNetwork().
  constructor (count, { subnet = '10.77.0', machineIds } = {}) {
    if (!(count >= 1 && count <= 250)) throw new Error(`host count ${count} out of range`)
    this.tag = `${PREFIX}${process.pid}-${randomBytes(3).toString('hex')}`
    this.hub = `${this.tag}-hub`
    this.children = new Set()
    this.created = []
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-net-${process.pid}-`))
    this.bindTargets = MACHINE_ID_FILES.filter(f => fs.existsSync(f))
    if (this.bindTargets.length === 0) {
      throw new Error(`none of ${MACHINE_ID_FILES.join(', ')} exists to bind a host's machine id over`)
    }
    this.hosts = []
    for (let i = 0; i < count; i++) {
      const machineId = machineIds?.[i] ?? randomBytes(16).toString('hex')
      const file = path.join(this.dir, `h${i}.machine-id`)
      fs.writeFileSync(file, `${machineId}\n`)
      this.hosts.push(new Host(this, i, `${this.tag}-h${i}`, `${subnet}.${i + 1}`, machineId, file))
    }
  }

  setUp () {
    ensureNeighbourRoom(this.hosts.length)
    ensureBacklogRoom(this.hosts.length)
    live.add(this)
    const add = ns => { ip('netns', 'add', ns); this.created.push(ns) }
    add(this.hub)
    // Without snooping the bridge floods every multicast group to every port.
    ip('-n', this.hub, 'link', 'add', 'br0', 'type', 'bridge', 'mcast_snooping', '0', 'stp_state', '0')
    ip('-n', this.hub, 'link', 'set', 'br0', 'up')
    for (const h of this.hosts) {
      add(h.ns)
      ip('-n', this.hub, 'link', 'add', `p${h.index}`, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', h.ns)
      ip('-n', this.hub, 'link', 'set', `p${h.index}`, 'master', 'br0', 'multicast', 'on', 'up')
      ip('-n', h.ns, 'link', 'set', 'lo', 'up')
      ip('-n', h.ns, 'addr', 'add', `${h.address}/24`, 'dev', 'eth0')
      ip('-n', h.ns, 'link', 'set', 'eth0', 'multicast', 'on', 'up')
      ip('-n', h.ns, 'route', 'add', '224.0.0.0/4', 'dev', 'eth0')
    }
  }

  removeNamespaces () {
    const failed = []
    for (const ns of this.created.splice(0).reverse()) {
      try { ip('netns', 'delete', ns) } catch (err) { failed.push(`${ns}: ${err.stderr || err.message}`) }
    }
    live.delete(this)
    return failed
  }

  // Kills every program started in the hosts, then removes the namespaces
  // (and with them the bridge and the veths) and the temporary files.
  async destroy () {
    await Promise.all([...this.children].map(c => c.stop()))
    this.children.clear()
    const failed = this.removeNamespaces()
    fs.rmSync(this.dir, { recursive: true, force: true })
    if (failed.length > 0) throw new Error(`could not remove namespaces: ${failed.join('; ')}`)
  }
}

// Makes and wires up `count` hosts. Options: subnet (first three octets,
// default 10.77.0), machineIds (text per host; random 32 hex by default).
export async function createNetwork (count, options = {}) {
  if (skipReason != null) throw new Error(skipReason)
  removeStale()
  const network = new Network(count, options)
  try {
    network.setUp()
  } catch (err) {
    await network.destroy().catch(() => {})
    throw new Error(`setting up ${count} hosts failed: ${err.stderr || err.message}`)
  }
  return network
}
