#!/usr/bin/env node
// node-opcua as the client of our server, driven by the C++ test that started the server.
//
// Usage: node node_client.js ENDPOINT SCENARIO
//   basic      browse Root -> Objects -> Plant, read attributes, write, read 20,000 values,
//              subscribe to Plant.CV1 and report data changes until "done" arrives on stdin
//   reconnect  subscribe to Plant.CV1 and report data changes across a server restart until
//              "done" arrives on stdin
//   history START END
//              HistoryRead of Plant.CV1 between two ISO times: the span, reversed, in pages of
//              three with a released continuation point, with bounds, an unknown node, a span
//              with no data; then waits for "done"
//   methods    the arguments of Plant.Multiply (its InputArguments and OutputArguments), then
//              calls of it: good, of the wrong type, one input short, on another object, and of
//              Plant.Guarded, which refuses every user; then waits for "done"
//
// Every result is one JSON object per line on stdout; node-opcua's own logging goes to stderr.
"use strict";

console.log = console.info = console.warn = console.error;

const readline = require("readline");
const opcua = require("node-opcua");

const [endpoint, scenario, historyStart, historyEnd] = process.argv.slice(2);
const cv1 = "ns=2;s=Plant.CV1";

function emit(object) {
    process.stdout.write(JSON.stringify(object) + "\n");
}

const stdinLines = [];
let stdinWaiter = null;
readline.createInterface({ input: process.stdin }).on("line", (line) => {
    if (stdinWaiter) {
        const resolve = stdinWaiter;
        stdinWaiter = null;
        resolve(line);
    } else {
        stdinLines.push(line);
    }
});
function nextCommand() {
    if (stdinLines.length > 0) return Promise.resolve(stdinLines.shift());
    return new Promise((resolve) => (stdinWaiter = resolve));
}

function statusName(statusCode) {
    return statusCode.name;
}

async function browseNames(session, nodeId) {
    const result = await session.browse(nodeId);
    return result.references.map((reference) => reference.browseName.name);
}

async function childId(session, nodeId, name) {
    const result = await session.browse(nodeId);
    const found = result.references.find((reference) => reference.browseName.name === name);
    if (!found) throw new Error(`${name} not found below ${nodeId}`);
    return found.nodeId.toString();
}

async function subscribe(session) {
    const subscription = opcua.ClientSubscription.create(session, {
        requestedPublishingInterval: 50,
        requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1,
    });
    const item = opcua.ClientMonitoredItem.create(
        subscription,
        { nodeId: cv1, attributeId: opcua.AttributeIds.Value },
        { samplingInterval: 20, discardOldest: true, queueSize: 10 },
        opcua.TimestampsToReturn.Both
    );
    item.on("changed", (dataValue) => emit({ step: "change", value: dataValue.value.value }));
    await new Promise((resolve) => item.once("initialized", resolve));
    emit({ step: "subscribed" });
}

async function basic(session) {
    const objects = await childId(session, "i=84", "Objects");
    const plant = await childId(session, objects, "Plant");
    emit({
        step: "browse",
        root: await browseNames(session, "i=84"),
        objects: await browseNames(session, objects),
        plant: await browseNames(session, plant),
    });

    const ids = opcua.AttributeIds;
    // node-opcua asks for the bounding values unless told otherwise.
    const raw = { returnBounds: false };
    const attributes = await session.read(
        ["DisplayName", "BrowseName", "NodeClass", "DataType", "Value", "AccessLevel", "ValueRank"].map(
            (name) => ({ nodeId: cv1, attributeId: ids[name] })
        )
    );
    emit({
        step: "attributes",
        statuses: attributes.map((dataValue) => statusName(dataValue.statusCode)),
        displayName: attributes[0].value.value.text,
        browseName: attributes[1].value.value.toString(),
        nodeClass: attributes[2].value.value,
        dataType: attributes[3].value.value.toString(),
        value: attributes[4].value.value,
        accessLevel: attributes[5].value.value,
        valueRank: attributes[6].value.value,
    });

    const server = await session.read([
        { nodeId: "i=2259", attributeId: ids.Value },
        { nodeId: "i=2255", attributeId: ids.Value },
        { nodeId: "i=2256", attributeId: ids.Value },
        { nodeId: "i=11705", attributeId: ids.Value },
    ]);
    emit({
        step: "server",
        state: server[0].value.value,
        namespaces: server[1].value.value,
        statusState: server[2].value.value ? server[2].value.value.state : null,
        maxNodesPerRead: server[3].value.value,
    });

    const write = async (nodeId, dataType, value) =>
        statusName(await session.write({ nodeId, attributeId: ids.Value, value: { value: { dataType, value } } }));
    emit({
        step: "write",
        double: await write(cv1, opcua.DataType.Double, 42.5),
        int32: await write(cv1, opcua.DataType.Int32, 7),
        string: await write(cv1, opcua.DataType.String, "x"),
        refused: await write("ns=2;s=Plant.Locked", opcua.DataType.Double, 1),
        readOnly: await write("ns=2;s=Plant.RunCount", opcua.DataType.Double, 1),
    });

    const many = await session.read(Array.from({ length: 20000 }, () => ({ nodeId: cv1, attributeId: ids.Value })));
    emit({
        step: "bulk",
        count: many.length,
        good: many.filter((dataValue) => dataValue.statusCode.isGood()).length,
        value: many[19999].value.value,
    });
    await subscribe(session);
}

function historyValues(step, result) {
    const values = result.historyData ? result.historyData.dataValues : [];
    return {
        step,
        status: statusName(result.statusCode),
        values: values.map((dataValue) => dataValue.value.value),
        times: values.map((dataValue) => dataValue.sourceTimestamp.toISOString()),
        statuses: values.map((dataValue) => statusName(dataValue.statusCode)),
        continued: Boolean(result.continuationPoint && result.continuationPoint.length > 0),
    };
}

async function history(session) {
    const start = new Date(historyStart);
    const end = new Date(historyEnd);
    const ids = opcua.AttributeIds;
    // node-opcua asks for the bounding values unless told otherwise.
    const raw = { returnBounds: false };
    const attributes = await session.read([
        { nodeId: cv1, attributeId: ids.Historizing },
        { nodeId: cv1, attributeId: ids.AccessLevel },
        { nodeId: cv1, attributeId: ids.UserAccessLevel },
    ]);
    emit({ step: "attributes", values: attributes.map((dataValue) => dataValue.value.value) });
    emit(historyValues("span", await session.readHistoryValue(cv1, start, end, raw)));
    emit(historyValues("reversed", await session.readHistoryValue(cv1, end, start, raw)));

    const page = await session.readHistoryValue(cv1, start, end, { ...raw, numValuesPerNode: 3 });
    emit(historyValues("page", page));
    const [next] = await session.readHistoryValue(
        [{ nodeId: cv1, continuationPoint: page.continuationPoint }], start, end, { ...raw, numValuesPerNode: 3 });
    emit(historyValues("next", next));
    // Released, a point is gone.
    const held = await session.readHistoryValue(cv1, start, end, { ...raw, numValuesPerNode: 3 });
    const details = new opcua.ReadRawModifiedDetails({ startTime: start, endTime: end, numValuesPerNode: 3 });
    const release = await session.historyRead(new opcua.HistoryReadRequest({
        historyReadDetails: details,
        timestampsToReturn: opcua.TimestampsToReturn.Source,
        releaseContinuationPoints: true,
        nodesToRead: [{ nodeId: cv1, continuationPoint: held.continuationPoint }],
    }));
    const [afterRelease] = await session.readHistoryValue(
        [{ nodeId: cv1, continuationPoint: held.continuationPoint }], start, end, { ...raw, numValuesPerNode: 3 });
    emit({
        step: "released",
        release: statusName(release.results[0].statusCode),
        afterRelease: statusName(afterRelease.statusCode),
    });

    const before = new Date(start.getTime() - 500);
    emit(historyValues("bounds", await session.readHistoryValue(cv1, before, end, { returnBounds: true })));
    emit(historyValues("unknown", await session.readHistoryValue("ns=2;s=Plant.Nothing", start, end, raw)));
    const later = new Date(end.getTime() + 3600 * 1000);
    emit(historyValues("empty", await session.readHistoryValue(cv1, later, new Date(later.getTime() + 1000), raw)));
}

async function methods(session) {
    const multiply = "ns=2;s=Plant.Multiply";
    const definition = await session.getArgumentDefinition(multiply);
    const describe = (argument) => ({
        name: argument.name,
        dataType: argument.dataType.toString(),
        valueRank: argument.valueRank,
    });
    emit({
        step: "arguments",
        inputs: definition.inputArguments.map(describe),
        outputs: definition.outputArguments.map(describe),
    });
    const double = (value) => ({ dataType: opcua.DataType.Double, value });
    const calls = {
        good: { objectId: "ns=2;s=Plant", methodId: multiply, inputArguments: [double(3), double(4)] },
        wrongType: {
            objectId: "ns=2;s=Plant",
            methodId: multiply,
            inputArguments: [double(3), { dataType: opcua.DataType.String, value: "x" }],
        },
        missing: { objectId: "ns=2;s=Plant", methodId: multiply, inputArguments: [double(3)] },
        otherObject: { objectId: "ns=0;i=85", methodId: multiply, inputArguments: [double(3), double(4)] },
        guarded: {
            objectId: "ns=2;s=Plant",
            methodId: "ns=2;s=Plant.Guarded",
            inputArguments: [{ dataType: opcua.DataType.UInt32, value: 1 }],
        },
    };
    const names = Object.keys(calls);
    const results = await session.call(names.map((name) => calls[name]));
    const answer = { step: "calls" };
    names.forEach((name, i) => {
        answer[name] = {
            status: statusName(results[i].statusCode),
            outputs: (results[i].outputArguments || []).map((variant) => variant.value),
            inputResults: (results[i].inputArgumentResults || []).map(statusName),
        };
    });
    emit(answer);
}

async function main() {
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        securityMode: opcua.MessageSecurityMode.None,
        securityPolicy: opcua.SecurityPolicy.None,
        connectionStrategy: { initialDelay: 200, maxDelay: 1000, maxRetry: 100 },
        keepSessionAlive: true,
        requestedSessionTimeout: 30000,
    });
    client.on("connection_reestablished", () => emit({ step: "reconnected" }));
    await client.connect(endpoint);
    const session = await client.createSession();
    if (scenario === "basic") {
        await basic(session);
    } else if (scenario === "history") {
        await history(session);
    } else if (scenario === "methods") {
        await methods(session);
    } else {
        await subscribe(session);
    }
    while ((await nextCommand()) !== "done") {}
    await session.close();
    await client.disconnect();
    emit({ step: "closed" });
}

main().then(
    () => process.exit(0),
    (error) => {
        emit({ step: "error", message: String(error && error.message) });
        process.exit(1);
    }
);
