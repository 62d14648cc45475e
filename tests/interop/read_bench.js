#!/usr/bin/env node
// node-opcua as the benchmark client: Read of `count` variables in one request, one request after
// the other, for `seconds` after a warm-up.
//
// Usage: node read_bench.js --endpoint=opc.tcp://127.0.0.1:PORT/PATH [--prefix=ns=2;s=Bench.V]
//                           [--count=1000] [--width=4] [--seconds=3] [--warmup=0.5]
// Node ids are <prefix><index padded with zeros to width>: ns=2;s=Bench.V0000 ... V0999.
// Prints two JSON lines on stdout: {"timing":true} as the timed loop starts (a caller can sample
// the server's CPU time then), and at its end
// {"round_trips":N,"seconds":S,"round_trips_per_second":R,"cpu_seconds":C}, where C is the CPU
// time (user + system, all threads) this process spent during the timed loop.
// Environment: XDG_CONFIG_HOME as for server.js (the client creates a certificate too).
"use strict";

console.log = console.info = console.warn = console.error;

const opcua = require("node-opcua");

function parseOptions(argv) {
    const options = { endpoint: "", prefix: "ns=2;s=Bench.V", count: 1000, width: 4, seconds: 3, warmup: 0.5 };
    for (const arg of argv) {
        const match = /^--([a-z]+)=(.*)$/.exec(arg);
        if (!match || !(match[1] in options)) throw new Error(`unknown argument "${arg}"`);
        options[match[1]] = typeof options[match[1]] === "number" ? Number(match[2]) : match[2];
    }
    if (!options.endpoint) throw new Error("--endpoint is required");
    return options;
}

async function main() {
    const options = parseOptions(process.argv.slice(2));
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
        securityMode: opcua.MessageSecurityMode.None,
        securityPolicy: opcua.SecurityPolicy.None,
    });
    await client.connect(options.endpoint);
    const session = await client.createSession();
    const nodesToRead = [];
    for (let i = 0; i < options.count; i++) {
        nodesToRead.push({ nodeId: `${options.prefix}${String(i).padStart(options.width, "0")}`, attributeId: 13 });
    }
    const check = await session.read(nodesToRead);
    const bad = check.filter((value) => value.statusCode.isNot(opcua.StatusCodes.Good));
    if (check.length !== options.count || bad.length > 0) {
        throw new Error(`read returned ${check.length} values, ${bad.length} bad (${bad[0] && bad[0].statusCode.name})`);
    }
    const runFor = async (seconds) => {
        const start = process.hrtime.bigint();
        const end = start + BigInt(Math.round(seconds * 1e9));
        let roundTrips = 0;
        let now = start;
        while (now < end) {
            await session.read(nodesToRead);
            roundTrips += 1;
            now = process.hrtime.bigint();
        }
        return { roundTrips, seconds: Number(now - start) / 1e9 };
    };
    await runFor(options.warmup);
    process.stdout.write(JSON.stringify({ timing: true }) + "\n");
    const cpuBefore = process.cpuUsage();
    const { roundTrips, seconds } = await runFor(options.seconds);
    const cpu = process.cpuUsage(cpuBefore);
    process.stdout.write(
        JSON.stringify({
            round_trips: roundTrips,
            seconds,
            round_trips_per_second: roundTrips / seconds,
            cpu_seconds: (cpu.user + cpu.system) / 1e6,
        }) + "\n"
    );
    await session.close();
    await client.disconnect();
}

main().catch((error) => {
    process.stderr.write(`read benchmark failed: ${error.stack || error}\n`);
    process.exit(1);
});
