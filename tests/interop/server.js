#!/usr/bin/env node
// A node-opcua server used as the independent peer in the interop tests and benchmarks.
//
// Usage: node server.js [--option=value ...]
//
// Options (all optional):
//   --port=N                 TCP port on 127.0.0.1-visible hosts; 0 (default) picks a free port
//   --resource-path=/P       path part of the endpoint URL (default "/UA/Test")
//   --folder=NAME            name and string id of the bulk folder (default "T1")
//   --variables=N            Double variables in the bulk folder (default 250)
//   --max-refs=N             caps the references per Browse result, forcing continuation points
//                            (0 = no cap, the default)
//   --max-continuation-points=N   maxBrowseContinuationPoints per session (default 10)
//   --max-nodes-per-read=N   operation limits advertised and enforced (0 = none, the default)
//   --max-nodes-per-write=N
//   --max-nodes-per-browse=N
//   --tick=MS                period of the Counter variable (default 100; 0 stops it)
//   --token-lifetime=MS      default secure-channel token lifetime (default node-opcua's)
//   --session-timeout=MS     server-side session timeout cap (default node-opcua's)
//
// Environment: XDG_CONFIG_HOME must point into a writable scratch folder (the build folder):
// node-opcua creates its certificates there at first start, even for security None.
//
// Once the endpoint listens, the server prints its port number alone on one line of stdout.
// It then reads commands, one per line, on stdin:
//   restart [MS]   shut the server down, wait MS milliseconds (default 0), start again on the
//                  same port with a fresh address space, and print the port again
//   quit           shut down and exit (closing stdin does the same)
//
// Address space, all in namespace 2 (urn:workbench:interop), string node ids:
//   T1                    folder under Objects holding the bulk variables
//   T1.V0000 .. T1.V0249  Double variables, value = index, read/write
//   Scalars               folder; Scalars.<TypeName> for every built-in scalar type that a
//                         variable can hold (Boolean .. LocalizedText, ExtensionObject,
//                         DiagnosticInfo), read/write, with fixed known values (see SCALARS)
//   Array.Double          Double[5] = [1.5, 2.5, 3.5, 4.5, 5.5]
//   Array.Int32           Int32[4]  = [-1, 0, 1, 2147483647]
//   Int32                 Int32 = 42, read/write (a Double written to it is refused)
//   Setpoint              Double = 0, read/write
//   Counter               Int32, read-only, incremented every --tick milliseconds
//   NotReadable           Double whose access level denies reading
//   Device                object with property Device.Serial (String) and method
//                         Device.Multiply (Double a, Double b) -> Double a*b
"use strict";

// node-opcua logs through the console; stdout carries only the port lines.
console.log = console.info = console.warn = console.error;

const readline = require("readline");
const opcua = require("node-opcua");

const NAMESPACE_URI = "urn:workbench:interop";

function parseOptions(argv) {
    const options = {
        port: 0,
        resourcePath: "/UA/Test",
        folder: "T1",
        variables: 250,
        maxRefs: 0,
        maxContinuationPoints: 10,
        maxNodesPerRead: 0,
        maxNodesPerWrite: 0,
        maxNodesPerBrowse: 0,
        tick: 100,
        tokenLifetime: 0,
        sessionTimeout: 0,
    };
    for (const arg of argv) {
        const match = /^--([a-z-]+)=(.*)$/.exec(arg);
        if (!match) throw new Error(`unknown argument "${arg}"`);
        const key = match[1].replace(/-([a-z])/g, (_, c) => c.toUpperCase());
        if (!(key in options)) throw new Error(`unknown option "--${match[1]}"`);
        options[key] = typeof options[key] === "number" ? Number(match[2]) : match[2];
        if (Number.isNaN(options[key])) throw new Error(`option "--${match[1]}" needs a number`);
    }
    return options;
}

// Known values the tests compare against, one per built-in scalar type.
const SCALARS = [
    ["Boolean", opcua.DataType.Boolean, true],
    ["SByte", opcua.DataType.SByte, -100],
    ["Byte", opcua.DataType.Byte, 200],
    ["Int16", opcua.DataType.Int16, -30000],
    ["UInt16", opcua.DataType.UInt16, 60000],
    ["Int32", opcua.DataType.Int32, -2000000000],
    ["UInt32", opcua.DataType.UInt32, 4000000000],
    ["Int64", opcua.DataType.Int64, [0xfffffffe, 1]], // -8589934591 as [high, low] words
    ["UInt64", opcua.DataType.UInt64, [0x12345678, 0x9abcdef0]],
    ["Float", opcua.DataType.Float, 1.5],
    ["Double", opcua.DataType.Double, 3.141592653589793],
    ["String", opcua.DataType.String, "grüße"],
    ["DateTime", opcua.DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678))],
    ["Guid", opcua.DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
    ["ByteString", opcua.DataType.ByteString, Buffer.from([0, 1, 2, 254, 255])],
    ["XmlElement", opcua.DataType.XmlElement, "<a>b</a>"],
    ["NodeId", opcua.DataType.NodeId, opcua.coerceNodeId("ns=3;s=Hello")],
    ["ExpandedNodeId", opcua.DataType.ExpandedNodeId, opcua.makeExpandedNodeId(1234, 0)],
    ["StatusCode", opcua.DataType.StatusCode, opcua.StatusCodes.BadTypeMismatch],
    ["QualifiedName", opcua.DataType.QualifiedName, new opcua.QualifiedName({ namespaceIndex: 2, name: "Qn" })],
    ["LocalizedText", opcua.DataType.LocalizedText, new opcua.LocalizedText({ locale: "en", text: "Hello" })],
    ["DiagnosticInfo", opcua.DataType.DiagnosticInfo, new opcua.DiagnosticInfo({ symbolicId: 7, additionalInfo: "info" })],
];

function populate(server, options) {
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.registerNamespace(NAMESPACE_URI);
    const objects = addressSpace.rootFolder.objects;
    const id = (name) => `ns=${ns.index};s=${name}`;
    const readWrite = { accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite" };

    const folder = ns.addFolder(objects, { nodeId: id(options.folder), browseName: options.folder });
    const width = Math.max(4, String(options.variables - 1).length);
    for (let i = 0; i < options.variables; i++) {
        const name = `${options.folder}.V${String(i).padStart(width, "0")}`;
        ns.addVariable({
            organizedBy: folder,
            nodeId: id(name),
            browseName: name,
            dataType: "Double",
            ...readWrite,
            value: new opcua.Variant({ dataType: opcua.DataType.Double, value: i }),
        });
    }

    const scalars = ns.addFolder(objects, { nodeId: id("Scalars"), browseName: "Scalars" });
    for (const [name, dataType, value] of SCALARS) {
        ns.addVariable({
            organizedBy: scalars,
            nodeId: id(`Scalars.${name}`),
            browseName: name,
            dataType: opcua.DataType[dataType],
            ...readWrite,
            value: new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Scalar, value }),
        });
    }
    ns.addVariable({
        organizedBy: scalars,
        nodeId: id("Scalars.ExtensionObject"),
        browseName: "ExtensionObject",
        dataType: "BuildInfo",
        ...readWrite,
        value: new opcua.Variant({
            dataType: opcua.DataType.ExtensionObject,
            value: new opcua.BuildInfo({ productName: "interop", buildNumber: "7" }),
        }),
    });

    const addArray = (name, dataType, value) =>
        ns.addVariable({
            organizedBy: objects,
            nodeId: id(name),
            browseName: name,
            dataType: opcua.DataType[dataType],
            valueRank: 1,
            arrayDimensions: [value.length],
            ...readWrite,
            value: new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Array, value }),
        });
    addArray("Array.Double", opcua.DataType.Double, new Float64Array([1.5, 2.5, 3.5, 4.5, 5.5]));
    addArray("Array.Int32", opcua.DataType.Int32, new Int32Array([-1, 0, 1, 2147483647]));

    const addScalar = (name, dataType, value, access) =>
        ns.addVariable({
            organizedBy: objects,
            nodeId: id(name),
            browseName: name,
            dataType: opcua.DataType[dataType],
            ...access,
            value: new opcua.Variant({ dataType, value }),
        });
    addScalar("Int32", opcua.DataType.Int32, 42, readWrite);
    addScalar("Setpoint", opcua.DataType.Double, 0, readWrite);
    addScalar("NotReadable", opcua.DataType.Double, 1, { accessLevel: "CurrentWrite", userAccessLevel: "CurrentWrite" });
    const counter = addScalar("Counter", opcua.DataType.Int32, 0, { accessLevel: "CurrentRead", userAccessLevel: "CurrentRead" });

    const device = ns.addObject({ organizedBy: objects, nodeId: id("Device"), browseName: "Device" });
    ns.addVariable({
        propertyOf: device,
        nodeId: id("Device.Serial"),
        browseName: "Serial",
        dataType: "String",
        value: new opcua.Variant({ dataType: opcua.DataType.String, value: "SN-0001" }),
    });
    const multiply = ns.addMethod(device, {
        nodeId: id("Device.Multiply"),
        browseName: "Multiply",
        inputArguments: [
            { name: "a", dataType: opcua.DataType.Double },
            { name: "b", dataType: opcua.DataType.Double },
        ],
        outputArguments: [{ name: "product", dataType: opcua.DataType.Double }],
    });
    multiply.bindMethod((inputArguments, _context, callback) => {
        const product = inputArguments[0].value * inputArguments[1].value;
        callback(null, {
            statusCode: opcua.StatusCodes.Good,
            outputArguments: [{ dataType: opcua.DataType.Double, value: product }],
        });
    });

    if (options.tick > 0) {
        let count = 0;
        const timer = setInterval(() => {
            count += 1;
            counter.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Int32, value: count }));
        }, options.tick);
        addressSpace.registerShutdownTask(() => clearInterval(timer));
    }
}

async function startServer(options, port) {
    const limits = {};
    if (options.maxNodesPerRead > 0) limits.maxNodesPerRead = options.maxNodesPerRead;
    if (options.maxNodesPerWrite > 0) limits.maxNodesPerWrite = options.maxNodesPerWrite;
    if (options.maxNodesPerBrowse > 0) limits.maxNodesPerBrowse = options.maxNodesPerBrowse;
    const serverOptions = {
        port,
        resourcePath: options.resourcePath,
        securityModes: [opcua.MessageSecurityMode.None],
        securityPolicies: [opcua.SecurityPolicy.None],
        allowAnonymous: true,
        serverCapabilities: {
            maxBrowseContinuationPoints: options.maxContinuationPoints,
            operationLimits: limits,
        },
        buildInfo: { productName: "workbench interop peer", buildNumber: "1" },
    };
    if (options.tokenLifetime > 0) serverOptions.defaultSecureTokenLifetime = options.tokenLifetime;
    if (options.sessionTimeout > 0) serverOptions.timeout = options.sessionTimeout;
    const server = new opcua.OPCUAServer(serverOptions);
    await server.initialize();
    populate(server, options);
    if (options.maxRefs > 0) {
        // node-opcua has no server-side cap on references per node; clamping what clients ask
        // for makes every larger folder answer with continuation points.
        server.on("request", (request) => {
            if (request.schema.name !== "BrowseRequest") return;
            const asked = request.requestedMaxReferencesPerNode;
            if (asked === 0 || asked > options.maxRefs) request.requestedMaxReferencesPerNode = options.maxRefs;
        });
    }
    await server.start();
    return server;
}

function listeningPort(server) {
    return server.endpoints[0].port;
}

async function main() {
    const options = parseOptions(process.argv.slice(2));
    let server = await startServer(options, options.port);
    const port = listeningPort(server);
    process.stdout.write(`${port}\n`);

    let busy = Promise.resolve();
    const stop = async () => {
        await busy;
        await server.shutdown(0);
        process.exit(0);
    };
    const lines = readline.createInterface({ input: process.stdin });
    lines.on("line", (line) => {
        const [command, argument] = line.trim().split(/\s+/);
        if (command === "restart") {
            busy = busy.then(async () => {
                await server.shutdown(0);
                await new Promise((resolve) => setTimeout(resolve, Number(argument) || 0));
                server = await startServer(options, port);
                process.stdout.write(`${port}\n`);
            });
        } else if (command === "quit") {
            stop();
        } else if (command) {
            process.stderr.write(`unknown command "${command}"\n`);
        }
    });
    lines.on("close", stop);
    process.on("SIGTERM", stop);
}

main().catch((error) => {
    process.stderr.write(`interop server failed: ${error.stack || error}\n`);
    process.exit(1);
});
