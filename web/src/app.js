// The console page: wires the unlock form, the chat, the uploads and the
// vault list to one picture of the engine's lock state, and the Network
// card to the node's status.
import { setUpChat } from './chat.js'
import { makeConfirm } from './dialog.js'
import { EngineState } from './engine_state.js'
import { Network } from './network.js'
import { followChatReach } from './network_chat.js'
import { Sealer } from './sealer.js'
import { setUpUnlock } from './unlock.js'
import { Uploads, setUpFilePicking } from './uploads.js'
import { Vault } from './vault.js'

const $ = (id) => document.getElementById(id)

document.documentElement.classList.add('scripted')

const engine = new EngineState()
const sealer = new Sealer('/static/dist/sealing_worker.js')
const confirm = makeConfirm($('confirm'))

engine.onChange((state) => {
  const badge = $('engine-state')
  badge.dataset.state = state.isUnlocked ? 'unlocked' : 'locked'
  badge.textContent = state.isUnlocked ? 'Unlocked' : 'Locked'
  $('engine-detail').textContent = state.describe()
})

setUpUnlock({
  form: $('unlock-form'),
  idInput: $('hardware-id'),
  passwordInput: $('password'),
  message: $('unlock-message'),
  engine,
  sealer
})

setUpChat({ form: $('chat-form'), input: $('chat-input'), history: $('chat-history'), engine })

const vault = new Vault({
  body: $('vault-body'),
  table: $('vault-table'),
  empty: $('vault-empty'),
  message: $('vault-message'),
  refreshButton: $('vault-refresh'),
  engine,
  confirm
})
vault.refresh()

const uploads = new Uploads({ list: $('upload-list'), announcer: $('upload-announce'), engine, sealer, confirm, vault })
setUpFilePicking({ zone: $('drop-zone'), button: $('choose-files'), input: $('file-input'), uploads })

const network = new Network({
  body: $('peer-body'),
  table: $('peer-table'),
  empty: $('peer-empty'),
  message: $('network-message'),
  summary: $('network-summary'),
  details: $('node-details'),
  graph: $('traffic-graph'),
  caption: $('traffic-caption')
})
followChatReach({ history: $('chat-history'), network })
network.refresh()
