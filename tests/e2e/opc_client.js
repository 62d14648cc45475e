#!/usr/bin/env node
// node-opcua client driven by the end-to-end tests: an independent OPC UA implementation looks at
// what opcgate publishes.
//
// Usage: node opc_client.js ENDPOINT
// Environment: NODE_PATH must reach node-opcua, XDG_CONFIG_HOME a writable scratch folder.
//
// Once connected it prints {"ready":true}. Then one JSON command per line on stdin, one JSON
// answer per line on stdout ({"error": "..."} when the command failed):
//   {"op":"browse","node":"ns=2;s=T1"}
//       -> {"refs":[{"node":"ns=2;s=T1.MV1","browseName":"MV1","displayName":"MV1",
//                    "nodeClass":"Variable"}, ...]}   (every reference, continuation points
//                                                     followed, in the server's order)
//   {"op":"read","nodes":["ns=2;s=T1.RunCount", ...]}
//       -> {"values":[{"value":12,"status":"Good","sourceTimestamp":"..."}, ...]}   (one request)
//   {"op":"attributes","node":"ns=2;s=T1.MV1"}
//       -> {"dataType":"ns=0;i=11","accessLevel":3,"userAccessLevel":3}
//   {"op":"write","node":"ns=2;s=T1.MV1","value":30,"type":"Double"}
//       -> {"status":"Good"}   (a value "NaN", "Infinity" or "-Infinity", which JSON lacks, is
//                               written as that number)
//   {"op":"write_many","writes":[{"node":"ns=2;s=T1.SP1","value":32}, ...]}
//       -> {"statuses":["Good", ...]}   (one write request, Doubles)
//   {"op":"call","object":"ns=2;s=Simulation","method":"ns=2;s=Simulation.Step",
//    "inputs":[{"type":"UInt32","value":5}]}
//       -> {"status":"Good"}   (the call's status; no outputs)
//   {"op":"sample","nodes":[...],"until":{"index":0,"atLeast":60},"timeoutMs":20000}
//       -> {"samples":[[v0, v1, ...], ...]}   (reads the nodes in one request, again and again,
//                                              keeping each distinct first value once, until the
//                                              first node's value reaches atLeast)
"use strict";

const readline = require("readline");
const opcua = require("node-opcua");

const endpoint = process.argv[2];

function out(object) {
    process.stdout.write(JSON.stringify(object) + "\n");
}

function statusName(statusCode) {
    return statusCode.name;
}

async function browseAll(session, node) {
    let result = await session.browse({
        nodeId: node,
        browseDirection: opcua.BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true,
        nodeClassMask: 0,
        resultMask: 63,
    });
    if (!result.statusCode.isGood()) {
        throw new Error("browse: " + statusName(result.statusCode));
    }
    const refs = [...(result.references || [])];
    while (result.continuationPoint && result.continuationPoint.length > 0) {
        result = await session.browseNext(result.continuationPoint, false);
        refs.push(...(result.references || []));
    }
    return refs.map((ref) => ({
        node: ref.nodeId.toString(),
        browseName: ref.browseName.name,
        displayName: ref.displayName.text,
        nodeClass: opcua.NodeClass[ref.nodeClass],
    }));
}

async function read(session, nodes) {
    const values = await session.read(
        nodes.map((nodeId) => ({ nodeId, attributeId: opcua.AttributeIds.Value })));
    return values.map((dataValue) => ({
        value: dataValue.value ? dataValue.value.value : null,
        status: statusName(dataValue.statusCode),
        sourceTimestamp: dataValue.sourceTimestamp ? dataValue.sourceTimestamp.toISOString() : null,
    }));
}

async function attributes(session, node) {
    const ids = [opcua.AttributeIds.DataType, opcua.AttributeIds.AccessLevel,
        opcua.AttributeIds.UserAccessLevel];
    const values = await session.read(ids.map((attributeId) => ({ nodeId: node, attributeId })));
    return {
        dataType: values[0].value.value.toString(),
        accessLevel: values[1].value.value,
        userAccessLevel: values[2].value.value,
    };
}

async function sample(session, command) {
    const samples = [];
    const deadline = Date.now() + (command.timeoutMs || 20000);
    let last = null;
    for (;;) {
        const values = await read(session, command.nodes);
        const row = values.map((v) => v.value);
        if (row[0] !== last) {
            samples.push(row);
            last = row[0];
        }
        if (row[command.until.index] >= command.until.atLeast) {
            return samples;
        }
        if (Date.now() > deadline) {
            throw new Error("sample: timed out");
        }
    }
}

async function handle(session, command) {
    switch (command.op) {
        case "browse":
            return { refs: await browseAll(session, command.node) };
        case "read":
            return { values: await read(session, command.nodes) };
        case "attributes":
            return await attributes(session, command.node);
        case "write": {
            const status = await session.write({
                nodeId: command.node,
                attributeId: opcua.AttributeIds.Value,
                value: { value: { dataType: opcua.DataType[command.type || "Double"],
                    value: typeof command.value === "string" ? Number(command.value)
                        : command.value } },
            });
            return { status: statusName(status) };
        }
        case "write_many": {
            const statuses = await session.write(command.writes.map((w) => ({
                nodeId: w.node,
                attributeId: opcua.AttributeIds.Value,
                value: { value: { dataType: opcua.DataType.Double, value: w.value } },
            })));
            return { statuses: statuses.map(statusName) };
        }
        case "sample":
            return { samples: await sample(session, command) };
        case "call": {
            const result = await session.call({
                objectId: command.object,
                methodId: command.method,
                inputArguments: (command.inputs || []).map((input) => ({
                    dataType: opcua.DataType[input.type], value: input.value })),
            });
            return { status: statusName(result.statusCode) };
        }
        default:
            throw new Error("unknown op " + command.op);
    }
}

async function main() {
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100 },
        requestedSessionTimeout: 60000,
    });
    await client.connect(endpoint);
    const session = await client.createSession();
    out({ ready: true });

    const lines = readline.createInterface({ input: process.stdin });
    // Commands run one after the other, in the order they arrive.
    let queue = Promise.resolve();
    lines.on("line", (line) => {
        queue = queue.then(async () => {
            try {
                out(await handle(session, JSON.parse(line)));
            } catch (error) {
                out({ error: String(error && error.message ? error.message : error) });
            }
        });
    });
    lines.on("close", () => {
        queue.then(async () => {
            await session.close();
            await client.disconnect();
            process.exit(0);
        });
    });
}

main().catch((error) => {
    out({ error: String(error && error.message ? error.message : error) });
    process.exit(1);
});
