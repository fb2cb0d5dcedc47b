# CTest labels, so that one protocol or subsystem can be tested alone:
# its unit tests, its interop and end-to-end tests and its fuzz replays
# (`ctest -L kad`). Every test gets its folder's name (p2p, console, e2e,
# interop, fuzz, ...) and the names of the protocols and subsystems its
# name mentions, as one label joined by ':' ("p2p:kad"): `ctest -L` takes
# a regular expression, so `-L kad` and `-L p2p` both find it, and one
# word survives the discovered GoogleTest scripts, which split lists.
set(TAVRIN_LABEL_PATTERNS
  "noise=noise"
  "yamux=yamux"
  "multistream=multistream"
  "gossip|mesh|slice_packets=gossipsub"
  "kad=kad"
  "autonat=autonat"
  "mdns|discovery|netns=mdns"
  "ping=ping"
  "upnp=upnp"
  "swarm|^connect$|dial_burst|backlog|backpressure=swarm"
  "varint|multiaddr|keys|identity|peer_id=core"
  "http1|console_http|hostile_h1|idle_connections=http1"
  "http2|console_http|hostile_h2=http2"
  "console|static|pages|request|unlock|vault_routes|hostile|connections|http=console"
  "slice|retrieval|parallel_open|chat|files_|transfer|disk_full=transfers"
  "sealed|master_key|unlock|vault|files_|disk_full=vault"
  "loop|startup|identity|roles|p2p_lines=engine"
  "channel|fair_rwlock|memory_trim|runtime=runtime"
)

# Labels for a test named `name` (a file's base name) in folder `group`.
function(tavrin_labels out group name)
  set(labels ${group})
  foreach(entry ${TAVRIN_LABEL_PATTERNS})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 pattern)
    list(GET parts 1 label)
    if(name MATCHES "${pattern}")
      list(APPEND labels ${label})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES labels)
  list(JOIN labels ":" joined)
  set(${out} ${joined} PARENT_SCOPE)
endfunction()
