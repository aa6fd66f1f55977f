-- SPDX-License-Identifier: GPL-2.0-or-later
-- Wireshark dissector of the video output unit's protocol frames.
--
-- Registered for
--   * captures of vou-update (--pcap, the tap, the simulated board's cable):
--     link type 147 (LINKTYPE_USER0), each record a 4-byte header of ours
--     and the bytes as they were seen:
--       0 version (1)  1 direction (0 sent, 1 received)
--       2 link (0 serial, 1 UDP)
--       3 kind (0 frame, 1 frame check failed, 2 bytes of no frame, 3 cut short)
--   * UDP port 9310, the unit's USB network link: one frame a datagram.
--
-- Both checks of every frame are computed here and a failed one is reported
-- as expert info; nothing is hidden. Load it with
--   tshark -X lua_script:vou.lua ...   or copy it to the Lua plugin folder
-- (`tshark -G folders`; the package vou-update installs it there).

-- Loaded twice (the package's copy from the plugin folder, then a checkout's
-- by -X lua_script:), the protocol cannot be registered a second time: the
-- copy that comes second says on stderr which one serves and gives way.
do
    local here = debug.getinfo(1, "S").source:gsub("^@", "")
    if VOU_DISSECTOR_LOADED_FROM ~= nil then
        io.stderr:write(string.format("vou.lua: the dissector is loaded from %s already; %s is not loaded\n",
                                      VOU_DISSECTOR_LOADED_FROM, here))
        return
    end
    VOU_DISSECTOR_LOADED_FROM = here
end

local vou = Proto("vou", "Video output unit protocol")
local vcap = Proto("vou_cap", "Video output unit capture record")

local START = 0x55
local HEADER_LEN = 11
local MIN_LEN = 13
local CRC8_START = 0x77
local CRC16_START = 0x3692
local UDP_PORT = 9310

---------------------------------------------------------------- checks
local crc8_table, crc16_table = {}, {}
for i = 0, 255 do
    local c8, c16 = i, i
    for _ = 1, 8 do
        c8 = bit32.band(c8, 1) ~= 0 and bit32.bxor(bit32.rshift(c8, 1), 0x8C) or bit32.rshift(c8, 1)
        c16 = bit32.band(c16, 1) ~= 0 and bit32.bxor(bit32.rshift(c16, 1), 0x8408) or bit32.rshift(c16, 1)
    end
    crc8_table[i], crc16_table[i] = c8, c16
end

local function crc8(tvb, len)
    local crc = CRC8_START
    for i = 0, len - 1 do
        crc = crc8_table[bit32.bxor(crc, tvb(i, 1):uint())]
    end
    return crc
end

local function crc16(tvb, len)
    local crc = CRC16_START
    for i = 0, len - 1 do
        crc = bit32.bxor(crc16_table[bit32.band(bit32.bxor(crc, tvb(i, 1):uint()), 0xFF)], bit32.rshift(crc, 8))
    end
    return crc
end

---------------------------------------------------------------- names
local check_vals = { [0] = "Bad", [1] = "Good" }
local dir_vals = { [0] = "sent (tool to unit; tap: A to B)", [1] = "received (unit to tool; tap: B to A)" }
local link_vals = { [0] = "serial", [1] = "UDP" }
local kind_vals = { [0] = "frame", [1] = "frame check failed", [2] = "bytes of no frame", [3] = "frame cut short" }
local set_vals = { [0x00] = "update", [0x08] = "parameters", [0x09] = "buzzer" }
local status_vals = {
    [0x00] = "success",
    [0xFF] = "failure",
    [0xF0] = "data block out of order",
    [0xF2] = "no complete archive, or digest mismatch",
    [0xF1] = "unpacking failed",
    [0xFD] = "NAND write failed",
    [0xCF] = "NAND verification failed",
    [0xE0] = "finishing script failed",
}
local node_vals = { [1] = "host", [13] = "unit", [14] = "peer node" }

---------------------------------------------------------------- fields
local f = {
    cap_version = ProtoField.uint8("vou_cap.version", "Record header version"),
    cap_dir = ProtoField.uint8("vou_cap.direction", "Direction", base.DEC, dir_vals),
    cap_link = ProtoField.uint8("vou_cap.link", "Link", base.DEC, link_vals),
    cap_kind = ProtoField.uint8("vou_cap.kind", "Kind", base.DEC, kind_vals),

    start = ProtoField.uint8("vou.start", "Start byte", base.HEX),
    len = ProtoField.uint16("vou.len", "Length", base.DEC, nil, 0x03FF),
    version = ProtoField.uint16("vou.version", "Version", base.DEC, nil, 0xFC00),
    hcheck = ProtoField.uint8("vou.hcheck", "Header check", base.HEX),
    hcheck_status = ProtoField.uint8("vou.hcheck.status", "Header check status", base.DEC, check_vals),
    sender = ProtoField.uint8("vou.sender", "Sender", base.DEC, node_vals),
    receiver = ProtoField.uint8("vou.receiver", "Receiver", base.DEC, node_vals),
    seq = ProtoField.uint16("vou.seq", "Sequence", base.DEC),
    typebyte = ProtoField.uint8("vou.type_byte", "Command type byte", base.HEX),
    ack = ProtoField.bool("vou.ack", "Ack (reply)", 8, nil, 0x80),
    cmdtype = ProtoField.uint8("vou.cmd_type", "Type", base.DEC, nil, 0x60),
    cmdset = ProtoField.uint8("vou.cmd_set", "Command set", base.HEX, set_vals),
    cmdid = ProtoField.uint8("vou.cmd_id", "Command id", base.HEX),
    command = ProtoField.string("vou.command", "Command"),
    payload = ProtoField.bytes("vou.payload", "Payload"),
    fcheck = ProtoField.uint16("vou.fcheck", "Frame check", base.HEX),
    fcheck_status = ProtoField.uint8("vou.fcheck.status", "Frame check status", base.DEC, check_vals),
    stray = ProtoField.bytes("vou.stray", "Bytes of no frame"),
    extra = ProtoField.bytes("vou.extra", "Bytes after the frame"),

    status = ProtoField.uint8("vou.status", "Status", base.HEX, status_vals),
    load_size = ProtoField.uint32("vou.load.size", "Archive size", base.DEC),
    load_selector = ProtoField.uint8("vou.load.selector", "Selector", base.HEX),
    load_block_size = ProtoField.uint16("vou.load.block_size", "Block size", base.DEC),
    load_index = ProtoField.int32("vou.load.index", "Block index", base.DEC),
    load_data_len = ProtoField.uint16("vou.load.data_len", "Data length", base.DEC),
    load_data = ProtoField.bytes("vou.load.data", "Data"),
    load_last = ProtoField.int32("vou.load.last", "Last block written", base.DEC),
    finish_md5 = ProtoField.bytes("vou.finish.md5", "Archive MD5"),
    reboot_delay = ProtoField.uint32("vou.reboot.delay", "Reboot delay (ms)", base.DEC),
    fwctl_value = ProtoField.uint8("vou.fwctl.value", "Control value", base.DEC),
    state_value = ProtoField.uint32("vou.state.value", "Device state", base.DEC),
    param_item = ProtoField.uint8("vou.param.item", "Item", base.DEC),
    param_len = ProtoField.uint8("vou.param.len", "Value length", base.DEC),
    param_value = ProtoField.bytes("vou.param.value", "Value"),
    ver_hw_name = ProtoField.stringz("vou.version.hw_name", "Hardware version name"),
    ver_hw_id = ProtoField.uint32("vou.version.hw_id", "Hardware id", base.HEX),
    ver_fw = ProtoField.string("vou.version.fw", "Firmware version"),
    ver_max_len = ProtoField.uint32("vou.version.max_len", "Largest frame", base.DEC),
    ver_end = ProtoField.uint8("vou.version.end", "End mark", base.DEC),
    prod_name = ProtoField.stringz("vou.product.name", "Product name"),
    prod_hw_name = ProtoField.stringz("vou.product.hw_name", "Hardware version name"),
    prod_hw_id = ProtoField.uint32("vou.product.hw_id", "Hardware id", base.HEX),
    prod_app = ProtoField.string("vou.product.app_version", "Application version"),
    buzz_value = ProtoField.uint8("vou.buzzer.value", "Buzzer value", base.DEC),
}
local cap_fields, vou_fields = {}, {}
for k, v in pairs(f) do
    table.insert(k:sub(1, 4) == "cap_" and cap_fields or vou_fields, v)
end
vcap.fields = cap_fields
vou.fields = vou_fields

local e = {
    hcheck_bad = ProtoExpert.new("vou.hcheck.bad", "Header check failed", expert.group.CHECKSUM, expert.severity.ERROR),
    fcheck_bad = ProtoExpert.new("vou.fcheck.bad", "Frame check failed", expert.group.CHECKSUM, expert.severity.ERROR),
    short = ProtoExpert.new("vou.short", "Frame cut short", expert.group.MALFORMED, expert.severity.ERROR),
    bad_len = ProtoExpert.new("vou.len.bad", "Length below 13", expert.group.MALFORMED, expert.severity.ERROR),
    stray = ProtoExpert.new("vou.stray.expert", "Bytes of no frame", expert.group.PROTOCOL, expert.severity.WARN),
    extra = ProtoExpert.new("vou.extra.expert", "Bytes after the frame", expert.group.MALFORMED, expert.severity.WARN),
    failed = ProtoExpert.new("vou.status.failed", "The unit reported a failure", expert.group.RESPONSE_CODE,
                             expert.severity.NOTE),
}
vou.experts = { e.hcheck_bad, e.fcheck_bad, e.short, e.bad_len, e.stray, e.extra, e.failed }

---------------------------------------------------------------- payloads
-- Each decoder gets the payload (a TvbRange, maybe empty), its tree and the
-- Info column's text so far; it returns the text to add.

local function version_text(r)  -- bytes d, c, b, a
    return string.format("%d.%d.%d.%d", r(3, 1):uint(), r(2, 1):uint(), r(1, 1):uint(), r(0, 1):uint())
end

local function status(p, t)
    if p:len() < 1 then return "" end
    local s = p(0, 1):uint()
    local item = t:add(f.status, p(0, 1))
    if s ~= 0 then item:add_proto_expert_info(e.failed) end
    return string.format(" status %02X (%s)", s, status_vals[s] or "unknown")
end

local function load_start_req(p, t)
    if p:len() < 12 then return "" end
    t:add_le(f.load_size, p(1, 4))
    t:add(f.load_selector, p(11, 1))
    return " size " .. p(1, 4):le_uint()
end

local function load_start_rep(p, t)
    local s = status(p, t)
    if p:len() >= 3 then t:add_le(f.load_block_size, p(1, 2)) end
    return s
end

local function load_data_req(p, t)
    if p:len() < 7 then return "" end
    t:add_le(f.load_index, p(1, 4))
    t:add_le(f.load_data_len, p(5, 2))
    if p:len() > 7 then t:add(f.load_data, p(7)) end
    return string.format(" block %d, %d bytes", p(1, 4):le_int(), p(5, 2):le_uint())
end

local function load_data_rep(p, t)
    local s = status(p, t)
    if p:len() >= 5 then
        t:add_le(f.load_last, p(1, 4))
        s = s .. ", last block " .. p(1, 4):le_int()
    end
    return s
end

local function finish_req(p, t)
    if p:len() >= 17 then t:add(f.finish_md5, p(1, 16)) end
    return ""
end

local function reboot_req(p, t)
    if p:len() < 6 then return "" end
    t:add_le(f.reboot_delay, p(2, 4))
    return " in " .. p(2, 4):le_uint() .. " ms"
end

local function fwctl_req(p, t)
    if p:len() < 1 then return "" end
    t:add(f.fwctl_value, p(0, 1))
    return " value " .. p(0, 1):uint()
end

local function state_rep(p, t)
    local s = status(p, t)
    if p:len() >= 6 then t:add_le(f.state_value, p(2, 4)) end
    return s
end

local function version_rep(p, t)  -- status and the 30-byte version record
    local s = status(p, t)
    if p:len() < 31 then return s end
    local r = p(1, 30)
    local rt = t:add(vou, r, "Version record")
    rt:add(f.ver_hw_name, r(1, 16))
    rt:add_le(f.ver_hw_id, r(17, 4))
    rt:add(f.ver_fw, r(21, 4), version_text(r(21, 4)))
    rt:add_le(f.ver_max_len, r(25, 4))
    rt:add(f.ver_end, r(29, 1))
    return s .. ", " .. r(1, 16):stringz() .. " " .. version_text(r(21, 4))
end

local function product_rep(p, t)
    local s = status(p, t)
    if p:len() < 41 then return s end
    t:add(f.prod_name, p(1, 16))
    t:add(f.prod_hw_name, p(17, 16))
    t:add_le(f.prod_hw_id, p(33, 4))
    t:add(f.prod_app, p(37, 4), version_text(p(37, 4)))
    return s .. ", " .. p(1, 16):stringz() .. " " .. version_text(p(37, 4))
end

local function param_get_req(p, t)
    for i = 0, p:len() - 1 do t:add(f.param_item, p(i, 1)) end
    return ""
end

-- Items of an id, a length n and n value bytes (parameter write request).
local function param_items(p, t, from)
    local i = from
    while i + 2 <= p:len() do
        local n = p(i + 1, 1):uint()
        local it = t:add(vou, p(i, math.min(2 + n, p:len() - i)), "Item " .. p(i, 1):uint())
        it:add(f.param_item, p(i, 1))
        it:add(f.param_len, p(i + 1, 1))
        if n > 0 and i + 2 + n <= p:len() then it:add(f.param_value, p(i + 2, n)) end
        i = i + 2 + n
    end
    return ""
end

local function param_get_rep(p, t)
    local s = status(p, t)
    param_items(p, t, 1)
    return s
end

local function param_set_req(p, t)
    return param_items(p, t, 0)
end

local function buzzer_req(p, t)
    if p:len() < 1 then return "" end
    t:add(f.buzz_value, p(0, 1))
    return " value " .. p(0, 1):uint()
end

-- Command set and id: name, request decoder, reply decoder.
local commands = {
    [0x0001] = { "version", nil, version_rep },
    [0x00FF] = { "product information", nil, product_rep },
    [0x0007] = { "enter loader", nil, status },
    [0x000C] = { "device state", nil, state_rep },
    [0x0008] = { "load start", load_start_req, load_start_rep },
    [0x0009] = { "load data", load_data_req, load_data_rep },
    [0x000A] = { "finish", finish_req, status },
    [0x000B] = { "reboot", reboot_req, status },
    [0x0041] = { "firmware-upgrade control", fwctl_req, status },
    [0x0801] = { "parameter write", param_set_req, status },
    [0x0802] = { "parameter read", param_get_req, param_get_rep },
    [0x0910] = { "buzzer", buzzer_req, nil },
}

---------------------------------------------------------------- frame
local function add_checks(tvb, t, len)
    local hc = tvb(3, 1):uint()
    local hgood = crc8(tvb, 3) == hc
    t:add(f.hcheck, tvb(3, 1))
    local hs = t:add(f.hcheck_status, tvb(3, 1), hgood and 1 or 0):set_generated()
    if not hgood then hs:add_proto_expert_info(e.hcheck_bad) end
    if len < MIN_LEN or tvb:len() < len then return hgood, nil end
    local fgood = crc16(tvb, len - 2) == tvb(len - 2, 2):le_uint()
    t:add_le(f.fcheck, tvb(len - 2, 2))
    local fs = t:add(f.fcheck_status, tvb(len - 2, 2), fgood and 1 or 0):set_generated()
    if not fgood then fs:add_proto_expert_info(e.fcheck_bad) end
    return hgood, fgood
end

local function add_header(tvb, t)
    t:add(f.start, tvb(0, 1))
    t:add_le(f.len, tvb(1, 2))
    t:add_le(f.version, tvb(1, 2))
    t:add(f.sender, tvb(4, 1))
    t:add(f.receiver, tvb(5, 1))
    t:add_le(f.seq, tvb(6, 2))
    local tb = t:add(f.typebyte, tvb(8, 1))
    tb:add(f.ack, tvb(8, 1))
    tb:add(f.cmdtype, tvb(8, 1))
    t:add(f.cmdset, tvb(9, 1))
    t:add(f.cmdid, tvb(10, 1))
end

-- One frame at the start of tvb; returns the Info column's text.
local function dissect_frame(tvb, pinfo, tree)
    local t = tree:add(vou, tvb())
    if tvb:len() < HEADER_LEN or tvb(0, 1):uint() ~= START then
        t:add(f.stray, tvb()):add_proto_expert_info(e.stray)
        return "bytes of no frame (" .. tvb:len() .. ")"
    end
    local len = bit32.band(tvb(1, 2):le_uint(), 0x3FF)
    add_header(tvb, t)
    local hgood, fgood = add_checks(tvb, t, len)
    local set, id, reply = tvb(9, 1):uint(), tvb(10, 1):uint(), bit32.band(tvb(8, 1):uint(), 0x80) ~= 0
    local c = commands[set * 256 + id]
    local name = c and c[1] or "unknown command"
    t:add(f.command, tvb(9, 2), name):set_generated()
    local info = string.format("%s %02X/%02X %s", reply and "Reply" or "Request", set, id, name)
    if len < MIN_LEN then
        t:add_proto_expert_info(e.bad_len)
        return info .. " [length " .. len .. "]"
    end
    local plen = math.min(len, tvb:len()) - HEADER_LEN - (tvb:len() >= len and 2 or 0)
    if plen > 0 then
        local p = tvb(HEADER_LEN, plen)
        local pt = t:add(f.payload, p)
        local decode = c and c[reply and 3 or 2]
        if decode then info = info .. decode(p, pt) end
    end
    if tvb:len() < len then
        t:add_proto_expert_info(e.short)
        info = info .. " [cut short: " .. tvb:len() .. " of " .. len .. " bytes]"
    elseif tvb:len() > len then
        t:add(f.extra, tvb(len)):add_proto_expert_info(e.extra)
    end
    if not hgood then info = info .. " [bad header check]" end
    if fgood == false then info = info .. " [bad frame check]" end
    return info
end

function vou.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "VOU"
    pinfo.cols.info = dissect_frame(tvb, pinfo, tree)
    return tvb:len()
end

function vcap.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then return 0 end
    local t = tree:add(vcap, tvb(0, 4))
    t:add(f.cap_version, tvb(0, 1))
    t:add(f.cap_dir, tvb(1, 1))
    t:add(f.cap_link, tvb(2, 1))
    t:add(f.cap_kind, tvb(3, 1))
    local dir = tvb(1, 1):uint()
    pinfo.p2p_dir = dir == 0 and P2P_DIR_SENT or P2P_DIR_RECV
    pinfo.cols.src = dir == 0 and "A" or "B"
    pinfo.cols.dst = dir == 0 and "B" or "A"
    pinfo.cols.protocol = "VOU"
    if tvb:len() == 4 then return 4 end
    -- Bytes of no frame that begin with a start byte are shown as a frame,
    -- so that the failed header check is there to see.
    pinfo.cols.info = dissect_frame(tvb(4):tvb(), pinfo, tree)
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, vcap)
DissectorTable.get("udp.port"):add(UDP_PORT, vou)
