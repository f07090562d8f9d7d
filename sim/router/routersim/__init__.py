"""Simulated OpenWrt routers: namespaces with private router paths, the bus daemon and tool stand-ins."""
