"""The api types the recording client records: one per intercepted call."""

from tarnel.common.payload_view import TRACE_API_TYPE as TRACE

HTTPX_SYNC = "httpx.Client.send"
HTTPX_ASYNC = "httpx.AsyncClient.send"
REQUESTS = "requests.Session.send"
AIOHTTP = "aiohttp.ClientSession._request"
URLLIB3 = "urllib3.HTTPConnectionPool.urlopen"
MCP = "MCP.ClientSession.send_request"
LANGCHAIN_TOOL = "langchain_core.tools.BaseTool.run"
OPENAI_AGENTS_TOOL = "openai_agents.FunctionTool.run"
ADK_TOOL = "google.adk.tools.BaseTool.run"

TOOL_API_TYPES = (LANGCHAIN_TOOL, OPENAI_AGENTS_TOOL, ADK_TOOL, TRACE)
