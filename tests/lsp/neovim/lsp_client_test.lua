-- Neovim's built-in LSP client against plexac-lsp and plexa-devserver on a
-- copy of the sample project. Run by run_neovim_test.sh:
--   nvim --headless --clean -n -i NONE -c "luafile lsp_client_test.lua"
-- with plexac-lsp on PATH, PLEXA_PROJECT (the copy of
-- examples/, also the working folder), PLEXA_PORT (the emulator's port) and
-- PLEXA_README (the README whose Neovim set-up is used) in the environment.
-- Ends Neovim with 0 when every check passed, 1 otherwise.

local project = assert(vim.env.PLEXA_PROJECT, "PLEXA_PROJECT is not set")
local failures = 0
local function say(text) io.stderr:write(text .. "\n") end
local function check(ok, what)
  if ok then
    say("ok: " .. what)
  else
    failures = failures + 1
    say("FAIL: " .. what)
  end
  return ok
end
local function finish()
  say(failures == 0 and "all checks passed" or (failures .. " checks failed"))
  vim.cmd(failures == 0 and "qall!" or "cquit 1")
end
-- Never hang: a test that takes longer than this has failed.
vim.defer_fn(function()
  say("FAIL: time limit reached")
  vim.cmd("cquit 2")
end, 150000)

-- Every publishDiagnostics is counted per URI before Neovim handles it, so
-- that each save can wait for its own answer.
local published, shown = {}, {}
local on_publish = vim.lsp.handlers["textDocument/publishDiagnostics"]
vim.lsp.handlers["textDocument/publishDiagnostics"] = function(err, result, ctx, config)
  published[result.uri] = (published[result.uri] or 0) + 1
  return on_publish(err, result, ctx, config)
end
vim.lsp.handlers["window/showMessage"] = function(_, result)
  table.insert(shown, result.message)
  say("server says: " .. result.message)
end
-- The client the set-up starts, and how its server ends.
local client_id, exit_code = nil, nil
local start_client = vim.lsp.start_client
vim.lsp.start_client = function(config)
  config.on_exit = function(code) exit_code = code end
  client_id = start_client(config)
  return client_id
end

-- The set-up is the README's own block, with the emulator's port.
local readme = table.concat(vim.fn.readfile(vim.env.PLEXA_README), "\n")
local setup = readme:match("## plexac%-lsp, diagnostics in the editor.-```lua\n(.-)```")
if not check(setup ~= nil, "the README holds the Neovim set-up") then return finish() end
local replaced
setup, replaced = setup:gsub('port = "7890"', 'port = "' .. vim.env.PLEXA_PORT .. '"')
check(replaced == 1, "the set-up names the port once")
assert(loadstring(setup, "README set-up"))()

local function open(name)
  vim.cmd("edit " .. vim.fn.fnameescape(project .. "/src/" .. name))
  return vim.api.nvim_get_current_buf()
end
local function wait_published(buf, n)
  local uri = vim.uri_from_bufnr(buf)
  return vim.wait(30000, function() return (published[uri] or 0) >= n end, 20)
end
local function describe(diags)
  local parts = {}
  for _, d in ipairs(diags) do
    table.insert(parts, string.format("%d:%d sev %d [%s] %s", d.lnum + 1, d.col + 1, d.severity,
      tostring(d.source), d.message))
  end
  return "{" .. table.concat(parts, "; ") .. "}"
end
local function has_error_at_line_12(buf)
  local diags = vim.diagnostic.get(buf)
  local d = diags[1]
  return check(#diags == 1 and d.lnum == 11 and d.col == 0 and d.severity == vim.diagnostic.severity.ERROR
    and d.source == "plexac" and d.message:find("NEXT closes a IF block opened in line 10", 1, true) ~= nil,
    "Report.prw: the error at line 12, column 1 " .. describe(diags))
end

-- Open Report.prw: the unclosed If is reported at line 12, column 1.
local report = open("Report.prw")
if not check(client_id ~= nil, "opening a source starts plexac-lsp") then return finish() end
check(wait_published(report, 1), "Report.prw: diagnostics after opening")
has_error_at_line_12(report)

-- Close the block and save: the diagnostics clear.
vim.api.nvim_buf_set_lines(report, 11, 11, false, { "      EndIf" })
vim.cmd("write")
check(wait_published(report, 2), "Report.prw: diagnostics after the fix is saved")
check(#vim.diagnostic.get(report) == 0, "Report.prw: no diagnostics once fixed " .. describe(vim.diagnostic.get(report)))

-- Break it again and save: the error is back.
vim.api.nvim_buf_set_lines(report, 11, 12, false, {})
vim.cmd("write")
check(wait_published(report, 3), "Report.prw: diagnostics after breaking it again")
has_error_at_line_12(report)

-- Customer.prw gets its warning at line 7.
local customer = open("Customer.prw")
check(wait_published(customer, 1), "Customer.prw: diagnostics after opening")
local cdiags = vim.diagnostic.get(customer)
check(#cdiags == 1 and cdiags[1].lnum == 6 and cdiags[1].severity == vim.diagnostic.severity.WARN
  and cdiags[1].message:find("cUnused", 1, true) ~= nil,
  "Customer.prw: the warning at line 7 " .. describe(cdiags))

-- The folder command: one error, one warning over the whole project.
local client = vim.lsp.get_client_by_id(client_id)
local answer = client.request_sync("workspace/executeCommand",
  { command = "plexac.compileFolder", arguments = { project .. "/src" } }, 60000, customer)
check(answer ~= nil and answer.err == nil and answer.result ~= nil and answer.result.errors == 1
  and answer.result.warnings == 1, "plexac.compileFolder: " .. vim.inspect(answer))
check(#shown == 0, "no message shown to the user: " .. vim.inspect(shown))

-- Go to definition: the U_PlxVat call in Main.prw jumps to User Function
-- PlxVat in Utils.prx. The index is built in the background, so the request
-- is made again until it answers (each attempt waits for its jump).
local main = open("Main.prw")
local function in_utils() return vim.api.nvim_buf_get_name(0):match("Utils%.prx$") ~= nil end
for _ = 1, 30 do
  vim.api.nvim_set_current_buf(main)
  vim.api.nvim_win_set_cursor(0, { 11, 42 })
  vim.lsp.buf.definition()
  if vim.wait(1000, in_utils, 20) then break end
end
local cursor = vim.api.nvim_win_get_cursor(0)
check(in_utils() and cursor[1] == 8 and cursor[2] == 14,
  "vim.lsp.buf.definition() on U_PlxVat jumps to Utils.prx line 8, column 15 (in "
  .. vim.api.nvim_buf_get_name(0) .. " at " .. vim.inspect(cursor) .. ")")

-- shutdown and exit: the server ends with 0.
vim.lsp.stop_client(client_id)
check(vim.wait(20000, function() return exit_code ~= nil end, 20) and exit_code == 0,
  "plexac-lsp ends with 0 after shutdown and exit (got " .. tostring(exit_code) .. ")")
finish()
