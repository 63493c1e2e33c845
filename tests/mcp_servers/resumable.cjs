'use strict';
// The stateful server with resumable streams: every event is stored with an id, each stream
// opens with a priming event carrying `retry: MS`, and the tool `poll` drops its own stream
// before it answers, so the client must come back with GET and Last-Event-ID.
//   node resumable.cjs [--retry MS]      (MS defaults to 300)
const { z } = require('zod');
const { listen, statefulHandler, recordEvent } = require('./common.cjs');

const argv = process.argv.slice(2);
const retryInterval = argv.includes('--retry') ? Number(argv[argv.indexOf('--retry') + 1]) : 300;
if (!Number.isInteger(retryInterval) || retryInterval < 0) {
  process.stderr.write('usage: node resumable.cjs [--retry MS]\n');
  process.exit(2);
}

// The SDK's example store sorts ids made of the clock and a random suffix, so events stored
// in the same millisecond can replay out of order or not at all; this one keeps arrival order.
class OrderedEventStore {
  constructor() {
    this.events = [];
  }

  async storeEvent(streamId, message) {
    const eventId = `${streamId}_${this.events.length + 1}`;
    this.events.push({ eventId, streamId, message });
    return eventId;
  }

  // An unknown id replays nothing, as the SDK's store does.
  async replayEventsAfter(lastEventId, { send }) {
    const at = this.events.findIndex((e) => e.eventId === lastEventId);
    if (at < 0) return '';
    const { streamId } = this.events[at];
    for (const e of this.events.slice(at + 1)) {
      if (e.streamId === streamId) await send(e.eventId, e.message);
    }
    return streamId;
  }
}

function addPoll(server) {
  server.registerTool('poll', {
    description: 'Sends `notes` log messages, closes its stream, then answers `ms` later.',
    inputSchema: {
      ms: z.number().int().min(0).optional().describe('Delay after the stream closes (default 500).'),
      notes: z.number().int().min(0).optional().describe('Log messages sent before closing (default 0).'),
    },
  }, async ({ ms = 500, notes = 0 }, extra) => {
    for (let i = 1; i <= notes; i++) {
      await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: `note ${i}` } });
    }
    extra.closeSSEStream();
    recordEvent({ event: 'stream closed', tool: 'poll', id: extra.requestId, session: extra.sessionId });
    await new Promise((resolve) => setTimeout(resolve, ms));
    recordEvent({ event: 'answered', tool: 'poll', id: extra.requestId, session: extra.sessionId });
    return { content: [{ type: 'text', text: `answered ${ms} ms after closing the stream` }] };
  });
}

listen(statefulHandler({
  transportOptions: () => ({ eventStore: new OrderedEventStore(), retryInterval }),
  setup: addPoll,
}));
