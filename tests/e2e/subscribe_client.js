#!/usr/bin/env node
// node-opcua client that subscribes nodes with a sampling interval of 0 and reports every value
// it receives: an independent look at which values a subscription on change delivers.
//
// Usage: node subscribe_client.js [--reconnect] ENDPOINT COUNT NODE[@TRIGGER] ...
//   --reconnect: keep trying when the server goes away, and carry on with the subscription
//   once it is back.
//   TRIGGER is Status, StatusValue (the default) or StatusValueTimestamp. One subscription with a
//   publishing interval of 1000 ms; each item asks for sampling interval 0 and a queue of 200.
// Environment: NODE_PATH must reach node-opcua, XDG_CONFIG_HOME a writable scratch folder.
//
// Prints one JSON object per line on stdout:
//   {"revised":[{"samplingInterval":0,"queueSize":200}, ...]}   once every item is created
//   {"item":0,"value":12,"status":"Good","ms":1700000000000,"ps":0}   each value, in arrival order
//                                     (ms: source time stamp in ms since 1970, ps: picoseconds)
//   {"done":true}   once the first item has delivered COUNT values; then it ends
//   {"error":"..."} on failure
"use strict";

console.log = console.info = console.warn = console.error;

const opcua = require("node-opcua");

const args = process.argv.slice(2);
const reconnect = args[0] === "--reconnect";
const [endpoint, countText, ...wantedItems] = reconnect ? args.slice(1) : args;
const count = Number(countText);

function out(object) {
    process.stdout.write(JSON.stringify(object) + "\n");
}

async function main() {
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: reconnect
            ? { maxRetry: 1000, initialDelay: 100, maxDelay: 1000 }
            : { maxRetry: 0, initialDelay: 100 },
        requestedSessionTimeout: 60000,
    });
    await client.connect(endpoint);
    const session = await client.createSession();
    const subscription = opcua.ClientSubscription.create(session, {
        requestedPublishingInterval: 1000,
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1,
    });
    const received = wantedItems.map(() => 0);
    let finish;
    const finished = new Promise((resolve) => (finish = resolve));
    const items = [];
    for (const [index, wanted] of wantedItems.entries()) {
        const [nodeId, trigger = "StatusValue"] = wanted.split("@");
        const item = opcua.ClientMonitoredItem.create(
            subscription,
            { nodeId, attributeId: opcua.AttributeIds.Value },
            {
                samplingInterval: 0,
                queueSize: 200,
                discardOldest: true,
                filter: new opcua.DataChangeFilter({
                    trigger: opcua.DataChangeTrigger[trigger],
                    deadbandType: opcua.DeadbandType.None,
                }),
            },
            opcua.TimestampsToReturn.Both
        );
        item.on("changed", (dataValue) => {
            out({
                item: index,
                value: dataValue.value.value,
                status: dataValue.statusCode.name,
                ms: dataValue.sourceTimestamp ? dataValue.sourceTimestamp.getTime() : null,
                ps: dataValue.sourcePicoseconds,
            });
            if (++received[index] === count && index === 0) finish();
        });
        await new Promise((resolve, reject) => {
            item.once("initialized", resolve);
            item.once("err", (message) => reject(new Error(`${nodeId}: ${message}`)));
        });
        items.push(item);
    }
    out({
        revised: items.map((item) => ({
            samplingInterval: item.monitoringParameters.samplingInterval,
            queueSize: item.monitoringParameters.queueSize,
        })),
    });
    await finished;
    out({ done: true });
    await subscription.terminate();
    await session.close();
    await client.disconnect();
}

main().then(
    () => process.exit(0),
    (error) => {
        out({ error: String(error && error.message) });
        process.exit(1);
    }
);
