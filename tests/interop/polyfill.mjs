// js-libp2p 2.x calls Promise.withResolvers, which Node gained only in 22.
// Imported first by js_peer.mjs (or preloaded with `node --import`), before
// any libp2p module runs.
if (typeof Promise.withResolvers !== 'function') {
  Object.defineProperty(Promise, 'withResolvers', {
    configurable: true,
    writable: true,
    value: function withResolvers () {
      let resolve
      let reject
      const promise = new this((res, rej) => { resolve = res; reject = rej })
      return { promise, resolve, reject }
    }
  })
}
