// Replaces the page's audio API with a recorder, before the page's scripts
// run: every oscillator and gain node logs what is scheduled on it into
// window.__audioLog, one entry per tone. A stopped oscillator reports its
// end at once; window.__audioContexts and window.__audioClosed count the
// contexts made and closed.
(function () {
  'use strict';
  const log = [];
  window.__audioLog = log;

  function param(tone, name, value) {
    const record = (kind) => (v, t) => {
      tone.schedule.push({ param: name, kind, value: v, time: t });
    };
    return {
      value,
      setValueAtTime: record('set'),
      linearRampToValueAtTime: record('linear'),
      exponentialRampToValueAtTime: record('exponential'),
    };
  }

  class SpyAudioContext {
    constructor() {
      this.state = 'running';
      this.currentTime = 10;
      this.destination = { kind: 'destination' };
      this.tone = null;
      window.__audioContexts = (window.__audioContexts || 0) + 1;
    }
    resume() {
      this.state = 'running';
      return Promise.resolve();
    }
    newTone() {
      if (!this.tone || this.tone.started) {
        this.tone = { at: this.currentTime, schedule: [], started: null, stopped: null, type: 'sine' };
        log.push(this.tone);
      }
      return this.tone;
    }
    close() {
      this.state = 'closed';
      window.__audioClosed = (window.__audioClosed || 0) + 1;
      return Promise.resolve();
    }
    createOscillator() {
      const tone = this.newTone();
      const osc = {
        get type() {
          return tone.type;
        },
        set type(v) {
          tone.type = v;
        },
        frequency: param(tone, 'frequency', 440),
        connect: () => {},
        start: (t) => {
          tone.started = t;
        },
        stop: (t) => {
          tone.stopped = t;
          setTimeout(() => {
            if (typeof osc.onended === 'function') osc.onended();
          }, 0);
        },
        onended: null,
      };
      return osc;
    }
    createGain() {
      const tone = this.newTone();
      return { gain: param(tone, 'gain', 1), connect: () => {} };
    }
  }
  window.AudioContext = SpyAudioContext;
  window.webkitAudioContext = SpyAudioContext;
})();
