-- Drives a headless Ardour session (ardour7-lua, the "None (Dummy)" backend) for the DAW test.
--
--   ardour7-lua ardour_session.lua create DIR NAME LEFT.wav RIGHT.wav LENGTH
--       makes a new 48 kHz session DIR/NAME.ardour with one stereo track, connected to the master
--       bus, whose region plays the two mono files (LENGTH samples at 48 kHz from the start).
--   ardour7-lua ardour_session.lua insert DIR NAME TYPE PLUGIN_ID [KEY=VALUE ...]
--       reopens it, inserts the plug-in (TYPE "LV2" or "VST3") first on the track, sets the
--       controls KEY to VALUE in the host's units, saves and closes the session.
--   ardour7-lua ardour_session.lua reopen DIR NAME TYPE SNAPSHOT PRESET FOLDER FILE [KEY ...]
--       reopens it, reports the plug-in, its latency and the values of the controls KEY, saves
--       the session again as SNAPSHOT, exports it with the export preset PRESET to
--       FOLDER/FILE.wav and closes it.
--
-- Every finding is printed as a line "t2: KEY VALUE" for the test to read.

local function report (key, value) print ("t2: " .. key .. " " .. tostring (value)); io.stdout:flush () end
local function fail (message) report ("error", message); os.exit (2) end

local function read_file (path)
  local f = io.open (path, "rb")
  if not f then fail ("cannot read " .. path) end
  local data = f:read ("a")
  f:close ()
  return data
end

local function write_file (path, data)
  local f = io.open (path, "wb")
  if not f then fail ("cannot write " .. path) end
  f:write (data)
  f:close ()
end

local function start_engine ()
  local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
  if backend:isnil () then fail ("no None (Dummy) backend") end
end

local function the_track (session)
  local tracks = session:get_tracks ()
  if tracks:size () ~= 1 then fail ("expected one track, found " .. tracks:size ()) end
  for route in tracks:iter () do return route:to_track () end
end

-- The plug-in insert on the track, or nil: the first processor that is a plug-in insert.
local function the_insert (track)
  for i = 0, 64 do
    local proc = track:nth_plugin (i)
    if proc:isnil () then break end
    local insert = proc:to_insert ()
    if not insert:isnil () then return proc, insert end
  end
  return nil
end

-- The host's control for a parameter: an LV2 plug-in made with JUCE shows its parameters as patch
-- properties named "<URI>:<id>", a VST3 plug-in as controls named by the parameter's name.
local function find_control (proc, plugin_type, key)
  local automatable = proc:to_automatable ()
  for param in automatable:all_automatable_params ():iter () do
    local control = automatable:automation_control (param, false)
    if not control:isnil () then
      local n = control:name ()
      if (plugin_type == "LV2" and n:sub (-#key - 1) == ":" .. key) or (plugin_type == "VST3" and n == key) then
        return control
      end
    end
  end
  return nil
end

local mode = arg[1]
local dir, name = arg[2], arg[3]

if mode == "create" then
  -- A new session with one stereo track, saved and closed; then the track gets its region.
  local left, right, length = arg[4], arg[5], tonumber (arg[6])
  start_engine ()
  local session = create_session (dir, name, 48000)
  if not session then fail ("cannot create the session") end
  report ("rate", session:nominal_sample_rate ())
  session:new_audio_track (2, 2, nil, 1, "Music", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  -- Without an editor nothing connects the track to the master bus: connect it here.
  local track = the_track (session)
  for ch = 0, 1 do
    local from, to = track:output ():audio (ch), session:master_out ():input ():audio (ch)
    if from:isnil () or to:isnil () or from:connect (to:name ()) ~= 0 then fail ("cannot connect the track to the master bus") end
  end
  session:save_state ("", false, false, false, false, false)
  close_session ()

  -- Ardour keeps a stereo region as one mono source a channel in the session's audio folder;
  -- the session file gains the two sources, the whole-file region, the region on the track's
  -- playlist and the session range (Ardour's timeline counts 5880 units a sample at 48 kHz).
  -- The fades stay off so that the track plays the file unchanged.
  local audio = dir .. "/interchange/" .. name .. "/audiofiles/"
  write_file (audio .. "music%L.wav", read_file (left))
  write_file (audio .. "music%R.wav", read_file (right))
  local file = dir .. "/" .. name .. ".ardour"
  local xml = read_file (file)
  local len = string.format ("a%d", length * 5880)
  local function region (id, region_name, whole)
    return string.format ('<Region name="%s" muted="0" opaque="1" locked="0" video-locked="0" automatic="%d" whole-file="%d" import="0" external="0" sync-marked="0" left-of-split="0" right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="a0" length="%s@a0" sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0" stretch="1" shift="1" layering-index="0" tags="" contents="0" envelope-active="0" default-fade-in="0" default-fade-out="0" fade-in-active="0" fade-out-active="0" scale-amplitude="1" id="%d" type="audio" first-edit="nothing" source-0="900001" source-1="900002" master-source-0="900001" master-source-1="900002" channels="2"/>',
      region_name, whole, whole, len, id)
  end
  local function replace (pattern, replacement, what)
    local count
    xml, count = xml:gsub (pattern, (replacement:gsub ("%%", "%%%%")), 1)
    if count ~= 1 then fail ("the new session has no " .. what) end
  end
  replace ("<Sources/>", '<Sources><Source name="music%L.wav" type="audio" flags="" id="900001" natural-position="a0" channel="0" origin="" gain="1"/>'
    .. '<Source name="music%R.wav" type="audio" flags="" id="900002" natural-position="a0" channel="0" origin="" gain="1"/></Sources>', "source list")
  replace ("<Regions/>", "<Regions>" .. region (900003, "music", 1) .. "</Regions>", "region list")
  local count
  xml, count = xml:gsub ('(<Playlist [^>]-)/>', function (open) return open .. ">" .. region (900004, "music.1", 0) .. "</Playlist>" end, 1)
  if count ~= 1 then fail ("the new session has no empty playlist") end
  replace ("<Locations/>", string.format ('<Locations><Location id="900005" name="session" start="a0" end="%s" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>', len), "location list")
  xml, count = xml:gsub ('id%-counter="%d+"', 'id-counter="900100"', 1)
  if count ~= 1 then fail ("the new session has no id counter") end
  write_file (file, xml)
  report ("created", name)

elseif mode == "insert" then
  -- The plug-in goes first on the track and its parameters are set through the host's controls.
  local plugin_type, plugin_id = arg[4], arg[5]
  start_engine ()
  local session = load_session (dir, name)
  if not session then fail ("cannot open the session") end
  local track = the_track (session)
  report ("regions", track:playlist ():n_regions ())
  local type_code = plugin_type == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
  local proc = ARDOUR.LuaAPI.new_plugin (session, plugin_id, type_code, "")
  if proc:isnil () then fail ("the host does not find the plug-in " .. plugin_id) end
  if track:add_processor_by_index (proc, 0, nil, true) ~= 0 then fail ("the host cannot insert the plug-in") end
  for i = 6, #arg do
    local id, value = arg[i]:match ("^([^=]+)=(.*)$")
    local control = find_control (proc, plugin_type, id)
    if not control then fail ("the host shows no control for " .. id) end
    control:set_value (tonumber (value), PBD.GroupControlDisposition.NoGroup)
    report ("set", id .. "=" .. string.format ("%.9g", control:get_value ()))
    -- The host hands the value to the plug-in in its next process cycles.
    if not ARDOUR.LuaAPI.wait_for_process_callback (16, 30000) then fail ("the engine does not run") end
  end
  session:save_state ("", false, false, false, false, false)
  close_session ()
  report ("inserted", plugin_id)

elseif mode == "reopen" then
  -- What the reopened session holds: the plug-in, whether it runs, the latency the host reads
  -- from it and the values of the given controls. The session is saved again as a snapshot,
  -- with the state the plug-in gives now, and exported through Ardour's own export: the master
  -- bus over the session range, in the export preset given, to FOLDER/FILE.wav.
  local plugin_type, snapshot, preset, folder, file_name = arg[4], arg[5], arg[6], arg[7], arg[8]
  start_engine ()
  local session = load_session (dir, name)
  if not session then fail ("cannot open the session") end
  local track = the_track (session)
  local proc, insert = the_insert (track)
  if not proc then fail ("the reopened session has no plug-in on the track") end
  -- Let the plug-in run a few cycles, as it does before anything is exported.
  if not ARDOUR.LuaAPI.wait_for_process_callback (16, 30000) then fail ("the engine does not run") end
  report ("unknown-processors", session:unknown_processors ():size ())
  report ("plugin", insert:plugin (0):unique_id ())
  report ("name", insert:plugin (0):name ())
  report ("active", proc:active () and 1 or 0)
  report ("latency", proc:signal_latency ())
  report ("track-latency", track:signal_latency ())
  for i = 9, #arg do
    local control = find_control (proc, plugin_type, arg[i])
    if not control then fail ("the host shows no control for " .. arg[i]) end
    report ("value", arg[i] .. "=" .. string.format ("%.9g", control:get_value ()))
  end
  session:save_state (snapshot, false, false, false, false, false)

  local export = session:simple_export ()
  if not export:set_preset (preset) then fail ("the host has no export preset " .. preset) end
  export:set_folder (folder)
  export:set_name (file_name)
  if not export:check_outputs () then fail ("the host has nothing to export") end
  if not export:run_export () then fail ("the export failed") end
  report ("exported", folder .. "/" .. file_name .. ".wav")
  close_session ()
  report ("reopened", name)

else
  fail ("unknown step " .. tostring (mode))
end
